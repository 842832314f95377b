// POST /local/decide from the control page, against a book holding one pending request
// (ID "AAAAAAAAAAAAAAAA") and one already denied ("BBBBBBBBBBBBBBBB"): only a well-formed
// decision on the pending one changes anything, and only an approval stores its phone.

#include "base/json.h"
#include "fuzz.h"
#include "local_service.h"

namespace {

// The two requests made here differ only in ID and status. At is the same kNow that the service's
// clock and the Get calls use, so no time passes between filing and deciding.
tl::pair::Request request(const std::string& id, tl::pair::Status status) {
  tl::pair::Request r;
  r.ID = id;
  r.PhoneID = "0123456789abcdef0123456789abcdef";
  r.Name = "Pixel 7";
  r.Key = std::string(32, '\x42');
  r.Check = "1234";
  r.status = status;
  r.At = tl::fuzz::kNow;
  r.RemoteIP = "192.168.1.20";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for all inputs, so a phone stored by one input would still be there for
  // the next.
  static tl::fuzz::LocalService svc;
  std::string body(tl::fuzz::Text(data, size));
  // A decision changes a request's status, so each input needs a new book with both requests in
  // their starting state.
  auto book = std::make_shared<tl::pair::Book>();
  FUZZ_CHECK(tl::fuzz::Ok(book->Add(request("AAAAAAAAAAAAAAAA", tl::pair::Status::Pending))),
             "adding the pending request");
  FUZZ_CHECK(tl::fuzz::Ok(book->Add(request("BBBBBBBBBBBBBBBB", tl::pair::Status::Denied))),
             "adding the denied request");
  svc.UseBook(book);

  auto res = svc.call("POST", "/local/decide", body);
  auto answer = tl::json::Parse(res.body);
  FUZZ_CHECK(answer.has_value() && answer->is_object(), res.body);
  auto pending = book->Get("AAAAAAAAAAAAAAAA", tl::fuzz::kNow);
  auto denied = book->Get("BBBBBBBBBBBBBBBB", tl::fuzz::kNow);
  FUZZ_CHECK(pending && denied && denied->status == tl::pair::Status::Denied, res.body);
  auto phones = svc.store->Get().Phones;

  switch (res.status) {
    case 400:
    case 409:
      FUZZ_CHECK(answer->contains("error"), res.body);
      FUZZ_CHECK(pending->status == tl::pair::Status::Pending, "a refused decision decided");
      FUZZ_CHECK(phones.empty(), "a refused decision stored a phone");
      break;
    case 200:
      // Status 200 answers an approval and a denial alike; the book tells which one took place.
      if (pending->status == tl::pair::Status::Approved) {
        // The request holds the key as 32 raw bytes and the configuration holds it as Base64URL
        // text, so it is encoded before comparing.
        FUZZ_CHECK(phones.size() == 1 && phones[0].ID == pending->PhoneID &&
                       phones[0].Key == tl::pair::Base64URLEncode(pending->Key),
                   "approved phone not stored as requested");
        // The store outlives this input: the checks for no phones and for exactly one both count
        // from an empty list.
        FUZZ_CHECK(svc.store->Update([](tl::config::File& f) { f.Phones.clear(); }).has_value(),
                   "save");
      } else {
        FUZZ_CHECK(pending->status == tl::pair::Status::Denied, res.body);
        FUZZ_CHECK(phones.empty(), "a denial stored a phone");
      }
      break;
    default: FUZZ_CHECK(false, std::to_string(res.status) + " " + res.body);
  }
  return 0;
}
