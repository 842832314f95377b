#include "server/local/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "pair/book.h"
#include "pair/crypto.h"
#include "sys/interfaces.h"

#ifndef TALLOWIN_PAIR_PAGE
#error "TALLOWIN_PAIR_PAGE must be set by the build"
#endif

namespace tl::server {

namespace {

constexpr int kQuietModules = 4;

void appendPNG(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// libpng reports failures by longjmp; this function holds no object with a destructor
// between setjmp and the calls that may jump, so nothing is skipped when it does.
bool writeGreyPNG(const std::vector<unsigned char>& pixels, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPNG, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * size));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string_view PairPage() { return TALLOWIN_PAIR_PAGE; }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PairLink(std::string_view hostPort, std::string_view code, std::string_view fingerprint,
                     std::string_view name) {
  return std::string(PairPage()) + "#c=" + QueryEscape(code) + "&f=" + QueryEscape(fingerprint) +
         "&h=" + QueryEscape(hostPort) + "&n=" + QueryEscape(name);
}

std::string ip(const Context& ctx) {
  auto ips = ctx.Sys().LocalIPs();
  return ips.empty() ? sys::PrimaryIP() : ips.front();
}

std::string pairFingerprint(const Context& ctx) {
  return pair::Fingerprint(pair::PublicKeyBytes(ctx.In().PCKey));
}

std::string CurrentPairLink(const Context& ctx, const std::string& addr, const config::File& cfg,
                            const Time& now, Time* codeExp) {
  auto [code, exp] = ctx.In().Book->Code(now);
  if (codeExp != nullptr) *codeExp = exp;
  return PairLink(addr + ":" + std::to_string(cfg.settings.Port), code, pairFingerprint(ctx),
                  ctx.pcName());
}

Result<std::string> QRPNG(std::string_view text, int size) {
  std::string input(text);
  errno = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) {
    if (errno == ERANGE) return Fail("qr code: the link is too long for a qr code");
    return std::unexpected(SysError("qr code"));
  }
  int w = qr->width;
  int quiet = kQuietModules;
  while (quiet > 0 && size / (w + 2 * quiet) < 1) --quiet;
  int scale = size / (w + 2 * quiet);
  if (scale < 1) return Fail("qr code: too large for the image");
  int margin = (size - w * scale) / 2;
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      if ((qr->data[y * w + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = pixels.data() + static_cast<size_t>(margin + y * scale + dy) * size;
        std::memset(row + margin + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }
  std::string png;
  if (!writeGreyPNG(pixels, size, &png)) return Fail("qr code: png encoding failed");
  return png;
}

void localQR(const Context& ctx, http::Request&, http::Response& res) {
  auto cfg = ctx.Cfg().Get();
  Time now = ctx.now();
  std::string link = CurrentPairLink(ctx, ip(ctx), cfg, now);
  auto png = QRPNG(link, 320);
  if (!png) return http::PlainError(res, 500, png.error().message);
  res.status = 200;
  res.Set("Content-Type", "image/png");
  res.body = std::move(*png);
}

}  // namespace tl::server
