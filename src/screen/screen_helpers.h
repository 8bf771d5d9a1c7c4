// Drawing and keyboard routines shared by every screen: reverse-video runs, the single-line
// frame, the title screen and the setup banner, the two-line message box with its bell and
// key wait, and the Esc poll that lets the user abort a long wait.
#pragma once

inline constexpr unsigned char kHighlightAttribute = 0x70;
inline constexpr unsigned char kNormalCellAttribute = 0x07;

// A text the system shows at a fixed place (row and column as SetTextPosition takes them): one
// definition for the code that draws it and for whoever reads the screen back.
struct PlacedText {
  int row;
  int column;
  const char* text;
};
// Prints the text at its place.
void ShowPlaced(const PlacedText& placed);

// The message box: its text of kMessageWidth characters at (kMessageRow, kMessageColumn), over
// the key prompt.
inline constexpr int kMessageRow = 14;
inline constexpr int kMessageColumn = 25;
inline constexpr int kMessageWidth = 29;
inline constexpr PlacedText kPressAKey = {kMessageRow + 1, kMessageColumn,
                                          "      !! PRESS A KEY !!      "};
// The first banner line of the setup screens.
inline constexpr PlacedText kSetupBannerTitle = {2, 18,
                                                 "                   SETUP                   "};

void HighlightCells(int row, int column, int count);
void NormalCells(int row, int column, int count);
void DrawBox(int left, int top, int right, int bottom);
// text: 29 characters, blank-padded; shown at (14, 25) over "!! PRESS A KEY !!".
void MessageBox(const char* text);
void PollEscape();
void ShowTitleScreen();
void ShowSetupBanner();
