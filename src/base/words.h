#pragma once

#include <string_view>

namespace tl {

// The words a person reads that name this build's computer and its ways in, one record per
// platform (base/mac/, base/linux/; CMake picks one). Wire values and stored names never come
// from here: the phone app knows those as they are (base/product.h's labels).
struct Words {
  std::string_view Product;      // alert titles, the page's title, --version, the log's first line
  std::string_view Computer;     // after "this" or "the": "this Mac", "on the Mac"
  std::string_view ComputerCap;  // at a sentence's start: "Mac name shown on phones"
  std::string_view Item;         // the program's own icon: "the menu-bar icon"
  std::string_view InItem;       // where that icon sits: "in the menu bar"
  std::string_view PageItem;     // the page's way back: "Click <PageItem> and choose Open Tallowin"
  std::string_view PageAgain;    // what follows that way, or "": ", or start Tallowin again"
  std::string_view PauseWay;     // how typing is paused, told to a paused phone
  std::string_view AllowItem;    // the menu item shown while Tallowin may not type
  std::string_view AllowTip;     // the "Allow typing" item's tooltip
  std::string_view AccessOff;    // the log line of the start-up check when it may not type
  std::string_view AccessOpen;   // the log prefix when the way to allow typing failed
  std::string_view NoTypingLine;  // the status line while Tallowin may not type
  std::string_view NoTyping;      // the typer's answer while it may not type ("": sys/typer.h's)
  std::string_view Help;          // which of the page's platform blocks it shows: "mac", "linux"
};

extern const Words kWords;

}  // namespace tl
