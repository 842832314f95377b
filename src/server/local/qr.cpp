#include "server/local/qr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "pair/book.h"
#include "pair/crypto.h"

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

std::string queryEscape(std::string_view s) {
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

std::string PairLink(std::string_view hostPort, std::string_view code,
                     std::string_view fingerprint, std::string_view name) {
  return std::string(PairPage()) + "#c=" + queryEscape(code) + "&f=" + queryEscape(fingerprint) +
         "&h=" + queryEscape(hostPort) + "&n=" + queryEscape(name);
}

bool isPrivateV4(const std::string& addr) {
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  uint32_t x = ntohl(a.s_addr);
  return (x >> 24) == 10 || (x >> 20) == ((172u << 4) | 1u) || (x >> 16) == ((192u << 8) | 168u);
}

std::vector<std::string> privateAddrs(const std::vector<Interface>& ifaces) {
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (isPrivateV4(a)) out.push_back(a);
    }
  }
  return out;
}

std::vector<Interface> Interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // getifaddrs gives one entry per address; entries of one interface are grouped by name
  // in the order the system lists the interfaces.
  std::vector<std::string> names;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    std::string name = e->ifa_name ? e->ifa_name : "";
    size_t k = 0;
    while (k < names.size() && names[k] != name) ++k;
    if (k == names.size()) {
      names.push_back(name);
      out.push_back(Interface{.up = (e->ifa_flags & IFF_UP) != 0,
                              .loopback = (e->ifa_flags & IFF_LOOPBACK) != 0,
                              .addrs = {}});
    }
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(e->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out[k].addrs.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> AllIPs() { return privateAddrs(Interfaces()); }

std::optional<std::string> routeAddr() {
  // socket() then FD_CLOEXEC: macOS has no SOCK_CLOEXEC. The moment between the two is
  // harmless, since every child the program starts closes what it did not ask for.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // the discard port of the documentation address 192.0.2.1
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<std::string> out;
  // Connecting a UDP socket sends no packet; it only makes the system choose the route.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::string choosePrimary(const std::optional<std::string>& route,
                          const std::vector<std::string>& all) {
  if (route && isPrivateV4(*route)) return *route;
  return all.empty() ? std::string() : all.front();
}

std::string PrimaryIP() {
  auto route = routeAddr();
  if (route && isPrivateV4(*route)) return *route;
  return choosePrimary(std::nullopt, AllIPs());
}

std::string ip(const Server& s) {
  if (s.LocalIPs) {
    auto ips = s.LocalIPs();
    if (!ips.empty()) return ips.front();
  }
  return PrimaryIP();
}

std::string pairFingerprint(const Server& s) {
  return pair::Fingerprint(pair::PublicKeyBytes(s.PCKey));
}

std::string currentPairLink(Server& s, const std::string& addr, const config::File& cfg,
                            const Time& now, Time* codeExp) {
  auto [code, exp] = s.Book->Code(now);
  if (codeExp != nullptr) *codeExp = exp;
  return PairLink(addr + ":" + std::to_string(cfg.settings.Port), code, pairFingerprint(s),
                  s.pcName());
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

void localQR(Server& s, http::Request&, http::Response& res) {
  auto cfg = s.Cfg->Get();
  Time now = s.now();
  std::string link = currentPairLink(s, ip(s), cfg, now);
  auto png = QRPNG(link, 320);
  if (!png) return http::PlainError(res, 500, png.error().message);
  res.status = 200;
  res.Set("Content-Type", "image/png");
  res.body = std::move(*png);
}

}  // namespace tl::server
