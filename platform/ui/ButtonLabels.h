// Disabled push buttons that show their whole label.
//
// Wine's button class draws a disabled label with DrawState into a one-bit
// bitmap exactly as wide as the text's advance. Unsmoothed, the last glyph's
// ink can reach a pixel past its advance and is lost there ("Stop Scan"
// reads "Stop Scar"). The dialog's unthemed text push buttons keep their
// frame but draw their disabled label in a bitmap as wide as the face.
#pragma once

#include <windows.h>

namespace ui {

// Applies to the dialog's push buttons present now; each keeps it until
// destroyed. Calling it again adds nothing twice.
void KeepDisabledLabelsWhole(HWND dialog);

}  // namespace ui
