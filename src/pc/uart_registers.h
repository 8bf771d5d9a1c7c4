// The 8250 UART's registers and their bits, named as the Linux kernel's serial_reg.h names
// them: the offsets from the port's base address and the bits of IER, IIR, LCR, MCR, LSR and
// MSR, and the rate its clock divides. The UART model and the system's serial driver both build
// their values from these.
#pragma once

#include <cstdint>

namespace pc {

// The UART's clock, 1.8432 MHz, gives 115200 / divisor baud.
inline constexpr std::uint32_t kUartBaseBaud = 115200;

// Register offsets from the base port.
inline constexpr std::uint16_t UART_RX = 0;   // RBR, read, DLAB clear
inline constexpr std::uint16_t UART_TX = 0;   // THR, write, DLAB clear
inline constexpr std::uint16_t UART_DLL = 0;  // divisor low, DLAB set
inline constexpr std::uint16_t UART_IER = 1;
inline constexpr std::uint16_t UART_DLM = 1;  // divisor high, DLAB set
inline constexpr std::uint16_t UART_IIR = 2;
inline constexpr std::uint16_t UART_LCR = 3;
inline constexpr std::uint16_t UART_MCR = 4;
inline constexpr std::uint16_t UART_LSR = 5;
inline constexpr std::uint16_t UART_MSR = 6;
inline constexpr std::uint16_t UART_SCR = 7;

inline constexpr std::uint8_t UART_IER_RDI = 0x01;   // received data available
inline constexpr std::uint8_t UART_IER_THRI = 0x02;  // transmitter holding register empty
inline constexpr std::uint8_t UART_IER_RLSI = 0x04;  // receiver line status
inline constexpr std::uint8_t UART_IER_MSI = 0x08;   // modem status

inline constexpr std::uint8_t UART_IIR_NO_INT = 0x01;
inline constexpr std::uint8_t UART_IIR_ID = 0x06;
inline constexpr std::uint8_t UART_IIR_MSI = 0x00;
inline constexpr std::uint8_t UART_IIR_THRI = 0x02;
inline constexpr std::uint8_t UART_IIR_RDI = 0x04;
inline constexpr std::uint8_t UART_IIR_RLSI = 0x06;

inline constexpr std::uint8_t UART_LCR_WLEN = 0x03;  // word length - 5
inline constexpr std::uint8_t UART_LCR_STOP = 0x04;
inline constexpr std::uint8_t UART_LCR_PARITY = 0x08;
inline constexpr std::uint8_t UART_LCR_EPAR = 0x10;
inline constexpr std::uint8_t UART_LCR_SPAR = 0x20;
inline constexpr std::uint8_t UART_LCR_SBC = 0x40;
inline constexpr std::uint8_t UART_LCR_DLAB = 0x80;

inline constexpr std::uint8_t UART_MCR_DTR = 0x01;
inline constexpr std::uint8_t UART_MCR_RTS = 0x02;
inline constexpr std::uint8_t UART_MCR_OUT1 = 0x04;
inline constexpr std::uint8_t UART_MCR_OUT2 = 0x08;
inline constexpr std::uint8_t UART_MCR_LOOP = 0x10;

inline constexpr std::uint8_t UART_LSR_DR = 0x01;
inline constexpr std::uint8_t UART_LSR_OE = 0x02;
inline constexpr std::uint8_t UART_LSR_PE = 0x04;
inline constexpr std::uint8_t UART_LSR_FE = 0x08;
inline constexpr std::uint8_t UART_LSR_BI = 0x10;
inline constexpr std::uint8_t UART_LSR_THRE = 0x20;
inline constexpr std::uint8_t UART_LSR_TEMT = 0x40;
inline constexpr std::uint8_t UART_LSR_ERRORS =
    UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;

inline constexpr std::uint8_t UART_MSR_DCTS = 0x01;
inline constexpr std::uint8_t UART_MSR_DDSR = 0x02;
inline constexpr std::uint8_t UART_MSR_TERI = 0x04;
inline constexpr std::uint8_t UART_MSR_DDCD = 0x08;
inline constexpr std::uint8_t UART_MSR_DELTAS = 0x0F;
inline constexpr std::uint8_t UART_MSR_CTS = 0x10;
inline constexpr std::uint8_t UART_MSR_DSR = 0x20;
inline constexpr std::uint8_t UART_MSR_RI = 0x40;
inline constexpr std::uint8_t UART_MSR_DCD = 0x80;
inline constexpr std::uint8_t UART_MSR_INPUTS =
    UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCD;

// The bits an 8250 keeps of a write: IER has four sources, MCR five lines and the loop bit.
inline constexpr std::uint8_t UART_IER_ALL =
    UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI;
inline constexpr std::uint8_t UART_MCR_ALL =
    UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT1 | UART_MCR_OUT2 | UART_MCR_LOOP;

}  // namespace pc
