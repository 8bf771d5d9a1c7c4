#include "host/parmrk_decoder.h"

#include "pc/serial_backend.h"

namespace host {

int ParmrkDecoder::Feed(std::uint8_t byte, bool parity, DecodedByte out[2]) {
  constexpr std::uint8_t kMarkPrefix = 0xFF;
  switch (state_) {
    case kPlain:
      if (byte == kMarkPrefix) {
        state_ = kAfterPrefix;
        return 0;
      }
      out[0] = {byte, 0};
      return 1;
    case kAfterPrefix:
      if (byte == 0x00) {
        state_ = kMarked;
        return 0;
      }
      state_ = kPlain;
      // 0xFF 0xFF is a real 0xFF; anything else after 0xFF the kernel does not send.
      out[0] = {kMarkPrefix, 0};
      if (byte == kMarkPrefix) return 1;
      out[1] = {byte, 0};
      return 2;
    case kMarked:
    default: {
      state_ = kPlain;
      // A marked 0 is a break.
      std::uint8_t errors = pc::kRxFramingError;
      if (byte == 0x00) {
        errors = pc::kRxBreak;
      } else if (parity) {
        errors = pc::kRxParityError;
      }
      out[0] = {byte, errors};
      return 1;
    }
  }
}

}  // namespace host
