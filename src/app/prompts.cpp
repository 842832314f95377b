// The prompt worker: the pairing dialog, its loop and the pairing tab's throttle.
#include "app/prompts.h"

#include <algorithm>
#include <vector>

#include "base/strformat.h"
#include "base/words.h"
#include "config/config.h"
#include "pair/book.h"
#include "server/pairing.h"

namespace tl::app {

PromptWorker::~PromptWorker() { Close(); }

void PromptWorker::Start() {
  thread_ = std::thread([this] { loop(); });
}

void PromptWorker::Wake() {
  {
    MutexLock lk(mu_);
    wake_ = true;
  }
  cv_.NotifyAll();
}

void PromptWorker::End() {
  {
    MutexLock lk(mu_);
    end_ = true;
  }
  cv_.NotifyAll();
}

void PromptWorker::WaitNoDialog() {
  MutexLock lk(mu_);
  while (asking_) cv_.Wait(lk);
}

void PromptWorker::Close() {
  End();
  if (thread_.joinable()) thread_.join();
}

void PromptWorker::Prompt(const pair::Request& r) {
  Time now = d_.now();
  auto notes = server::NotesFor(r, d_.book->Pending(now), d_.store->Get().Phones, now);
  // The number comes first: it is what the user must compare, and the name (the phone's own
  // words) cannot push it out of sight.
  std::string message = StrFormat("Check that your phone shows the number %s.\n\nAllow \"%s\"",
                                  r.Check.c_str(), r.Name.c_str());
  // The address tells two look-alike requests apart, and a stranger's from the user's phone.
  if (!r.RemoteIP.empty()) message += " (at " + r.RemoteIP + ")";
  message += StrFormat(" to type barcodes on this %s?\n\n", std::string(kWords.Computer).c_str());
  if (!notes.replaces.empty()) message += notes.replaces + "\n\n";
  for (const auto& w : notes.warnings) message += w + "\n\n";
  message += "Only click Allow if you just tapped Connect in the Tallowin app.";
  promptFor(r.ID, message);
}

void PromptWorker::promptFor(const std::string& id, const std::string& message) {
  std::string title(kWords.Product);
  auto isSettled = [this, &id] { return settled(id); };
  {
    // WaitNoDialog waits for this dialog; once End was called, none opens.
    MutexLock lk(mu_);
    if (end_) return;
    asking_ = true;
  }
  sys::DialogAnswer answer;
  // Our window counts as open while it is, so no scan is typed into it.
  d_.asOurWindow([&] { answer = d_.platform->AskAllow(title, message, isSettled); });
  {
    MutexLock lk(mu_);
    asking_ = false;
  }
  cv_.NotifyAll();
  if (!answer.answered) {
    // Closed because the page or the clock decided it, or the program ends: nothing to ask.
    if (settled(id)) return;
    // The request stays pending; the page's banner can still decide it.
    openPairPage();
    return;
  }
  if (Result<void> decided = d_.pairing->Decide(id, answer.allowed); !decided)
    d_.log->Line("pair decide: " + decided.error().message);
}

bool PromptWorker::settled(const std::string& id) {
  if (d_.stop->Closed()) return true;
  Time now = d_.now();
  auto r = d_.book->Get(id, now);
  // A phone that stopped waiting can only be denied, and that is the page's to do.
  return !r || r->status != pair::Status::Pending || pair::StoppedWaiting(*r, now);
}

void PromptWorker::openPairPage() {
  Time now = d_.now();
  {
    MutexLock lk(mu_);
    // A flood of requests that no dialog can show must not open a tab each.
    if (!pairPageAt_.IsZero() && now.Sub(pairPageAt_) < kPairPageEvery) return;
    pairPageAt_ = now;
  }
  d_.openPairPage();
}

void PromptWorker::loop() {
  // Requests that had their dialog; only ones still pending are kept, so at most the book's
  // pending limit.
  std::vector<std::string> asked;
  for (;;) {
    {
      MutexLock lk(mu_);
      while (!wake_ && !end_) cv_.Wait(lk);
      if (end_) return;
      wake_ = false;
    }
    // One dialog at a time, oldest request first; requests that arrive meanwhile wait on
    // the page's banner and get their turn here if still pending.
    while (!d_.stop->Closed()) {
      auto pending = d_.book->Pending(d_.now());
      std::erase_if(asked, [&](const std::string& id) {
        return std::ranges::find(pending, id, &pair::Request::ID) == pending.end();
      });
      const pair::Request* next = nullptr;
      Time now = d_.now();
      for (const auto& r : pending) {
        if (std::ranges::find(asked, r.ID) != asked.end()) continue;
        if (pair::StoppedWaiting(r, now)) continue;
        if (!next || r.At.Before(next->At)) next = &r;
      }
      if (!next) break;
      asked.push_back(next->ID);
      Prompt(*next);
      bool stopped = d_.waitGap ? d_.waitGap(d_.dialogGap) : d_.stop->WaitFor(d_.dialogGap);
      if (stopped) return;
    }
  }
}

}  // namespace tl::app
