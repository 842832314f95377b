#include "base/words.h"

namespace tl {

// X11 asks no permission to type: what stops typing is a missing display.
const Words kWords{
    .Product = "Tallowin for Linux",
    .Computer = "computer",
    .ComputerCap = "Computer",
    .Item = "tray icon",
    .InItem = "in the tray",
    .PageItem = "the Tallowin icon in the tray",
    .PageAgain = ", or start Tallowin again",
    .PauseWay = "tray icon > Pause typing, or the page's Settings",
    .AllowItem = "Allow typing\u2026",
    .AllowTip = "Tallowin can't reach the X11 display, so it can't type",
    .AccessOff = "no X11 display to type on",
    .AccessOpen = "allow typing",
    .NoTypingLine = "Tallowin: typing needs an X11 display",
    .NoTyping = "Tallowin can't reach the X11 display: start it inside your desktop session",
    .Help = "linux",
};

}  // namespace tl
