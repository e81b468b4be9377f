#pragma once
// Binds what the window needs to the program's subsystems. The window's entry and the window's
// benchmark build the same binding.

#include "gui/gui_core.h"
#include "main/program.h"

namespace varbo {

// Every callback refers to `program`, which outlives the returned value's use.
GuiCore bindGuiCore(Program& program);

}  // namespace varbo
