/*
 * Builds the screens from positioned text and then recolours cells in place, since printing leaves
 * their attributes alone. Both banners share ShowBanner and differ in their texts and the frame's
 * bottom row. MessageBox holds the run until a key comes, while PollEscape returns at once and
 * passes an Esc on through AbortState.
 */
#include "screen/screen_helpers.h"

#include "core/run_events.h"
#include "core/run_state.h"
#include "screen/console.h"

namespace {

constexpr int kBannerColumn = 18;
constexpr int kBannerWidth = 43;
static_assert(kSetupBannerTitle.row == 2 && kSetupBannerTitle.column == kBannerColumn,
              "the setup banner's title is the banner's first line");

// Reads each cell and writes its character back with the new attribute. The cursor is placed for
// every cell, as WriteCell does not advance it, and ends on the last one.
void SetCells(int row, int column, int count, unsigned char attribute) {
  for (int i = 0; i < count; ++i) {
    SetTextPosition(row, column + i);
    const std::uint16_t cell = ReadCell();
    WriteCell(static_cast<std::uint8_t>(cell & 0xFF), attribute);
  }
}

void ShowBanner(const char* first, const char* second, int bottom) {
  ClearScreen();
  SetTextPosition(2, kBannerColumn);
  PrintText("%s", first);
  HighlightCells(2, kBannerColumn, kBannerWidth);
  SetTextPosition(3, kBannerColumn);
  PrintText("%s", second);
  HighlightCells(3, kBannerColumn, kBannerWidth);
  // The frame is as wide as the banner: 43 cells from column 18 end at column 60.
  DrawBox(18, 5, 60, bottom);
}

void PlaceCharacter(int row, int column, unsigned char character) {
  SetTextPosition(row, column);
  PrintText("%c", character);
}

}  // namespace

void ShowPlaced(const PlacedText& placed) {
  SetTextPosition(placed.row, placed.column);
  PrintText("%s", placed.text);
}

void HighlightCells(int row, int column, int count) {
  SetCells(row, column, count, kHighlightAttribute);
}

void NormalCells(int row, int column, int count) {
  SetCells(row, column, count, kNormalCellAttribute);
}

void DrawBox(int left, int top, int right, int bottom) {
  // The edges stop one cell short at both ends, leaving the corners to the four calls at the end.
  for (int x = left + 1; x <= right - 1; ++x) {
    PlaceCharacter(top, x, 0xC4);
    PlaceCharacter(bottom, x, 0xC4);
  }
  for (int y = top + 1; y <= bottom - 1; ++y) {
    PlaceCharacter(y, left, 0xB3);
    PlaceCharacter(y, right, 0xB3);
  }
  PlaceCharacter(top, left, 0xDA);
  PlaceCharacter(top, right, 0xBF);
  PlaceCharacter(bottom, left, 0xC0);
  PlaceCharacter(bottom, right, 0xD9);
}

void MessageBox(const char* text) {
  SetTextPosition(kMessageRow, kMessageColumn);
  PrintText("%s", text);
  HighlightCells(kMessageRow, kMessageColumn, kMessageWidth);
  ShowPlaced(kPressAKey);
  HighlightCells(kPressAKey.row, kPressAKey.column, kMessageWidth);
  RingBell();
  if (KeyWaiting()) ReadKey();  // one key typed ahead is dropped
  // Told after the typed-ahead key is dropped, so a key sent in answer to this call is not the one
  // lost.
  Tell(&RunListener::BoxShown, text);
  for (;;) {
    const KeyCode key = WaitKey();
    // A code of 0x4800 has a low byte of 0 and keeps the box waiting; 0x011B ends it.
    if ((key & 0xFF) != 0) return;  // keys without an ASCII code do not end the wait
  }
}

// Takes at most one key a call and discards it if it is not Esc. AbortState is only ever set here,
// so a later key does not undo an abort.
void PollEscape() {
  if (!KeyWaiting()) return;
  const KeyCode key = ReadKey();
  if ((key & 0xFF) == kAsciiEscape) AbortState = kAbortedByUser;
}

void ShowTitleScreen() {
  ShowBanner("        ZELT FLASH FILE TRANSMITTER        ",
             "         VERSION 1.02   (19-01-95)         ", 16);
}

void ShowSetupBanner() {
  ShowBanner(kSetupBannerTitle.text, "         VERSION 1.00   (19-01-95)         ", 18);
}
