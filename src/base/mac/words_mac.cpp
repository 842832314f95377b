#include "base/words.h"

namespace tl {

const Words kWords{
    .Product = "Tallowin for Mac",
    .Computer = "Mac",
    .ComputerCap = "Mac",
    .Item = "menu-bar icon",
    .InItem = "in the menu bar",
    .PageItem = "the Tallowin icon in the menu bar",
    .PageAgain = "",
    .PauseWay = "menu-bar icon > Pause typing",
    .AllowItem = "Allow typing (Accessibility)\u2026",
    .AllowTip = "macOS needs Accessibility permission before Tallowin can type",
    .AccessOff = "Accessibility permission is off: asking",
    .AccessOpen = "open Accessibility settings",
    .NoTypingLine = "Tallowin: allow typing in System Settings > Accessibility",
    // The Accessibility text follows the macOS version: sys/typer.h keeps it.
    .NoTyping = "",
    .Help = "mac",
};

}  // namespace tl
