// Drawing and keyboard routines shared by every screen: reverse-video runs, the single-line
// frame, the title screen and the setup banner, the two-line message box with its bell and
// key wait, and the Esc poll that lets the user abort a long wait.
#pragma once

inline constexpr unsigned char kHighlightAttribute = 0x70;
inline constexpr unsigned char kNormalCellAttribute = 0x07;

void HighlightCells(int row, int column, int count);
void NormalCells(int row, int column, int count);
void DrawBox(int left, int top, int right, int bottom);
// text: 29 characters, blank-padded; shown at (14, 25) over "!! PRESS A KEY !!".
void MessageBox(const char* text);
void PollEscape();
void ShowTitleScreen();
void ShowSetupBanner();
