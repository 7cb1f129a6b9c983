// BBC micro:bit v1 (nRF51822, Cortex-M0 at 16 MHz): the core clock from the
// board's 16 MHz crystal (HFXO, for a baud rate the interface chip can
// follow), the console on the nRF51's UART, TX on P0.24 and RX on P0.25, the
// pins that the interface chip forwards as its USB serial port.
//
// Every wait on a ready bit is bounded, in case an emulator never sets it.
#include "board.h"

static_assert(VELM_BOARD_CLOCK_HZ == 16000000, "the nRF51822's core runs at 16 MHz");
static_assert(VELM_BOARD_BAUD == 115200, "the UART's BAUDRATE value below is 115200's");

namespace {

constexpr uint32_t Clock = 0x40000000;
constexpr uint32_t Clock_Hfclkstart = Clock + 0x000, Clock_Hfclkstarted = Clock + 0x100,
                   Clock_Xtalfreq = Clock + 0x550;
constexpr uint32_t Xtalfreq_16_Mhz = 0xFF;

constexpr uint32_t Gpio = 0x50000000;
constexpr uint32_t Gpio_Outset = Gpio + 0x508, Gpio_Dirset = Gpio + 0x518;
constexpr uint32_t Tx_Pin = 24, Rx_Pin = 25;

constexpr uint32_t Uart = 0x40002000;
constexpr uint32_t Uart_Startrx = Uart + 0x000, Uart_Starttx = Uart + 0x008,
                   Uart_Rxdrdy = Uart + 0x108, Uart_Txdrdy = Uart + 0x11C,
                   Uart_Error = Uart + 0x124, Uart_Errorsrc = Uart + 0x480,
                   Uart_Enable = Uart + 0x500, Uart_Pselrts = Uart + 0x508,
                   Uart_Pseltxd = Uart + 0x50C, Uart_Pselcts = Uart + 0x510,
                   Uart_Pselrxd = Uart + 0x514, Uart_Rxd = Uart + 0x518, Uart_Txd = Uart + 0x51C,
                   Uart_Baudrate = Uart + 0x524, Uart_Config = Uart + 0x56C;
constexpr uint32_t Uart_Enabled = 4, Pin_Disconnected = 0xFFFFFFFF;
constexpr uint32_t Baudrate_115200 = 0x01D7E000;

// A byte has been written to TXD whose TXDRDY event is still to come; kept
// across the program's restarts (not in .bss), as the last byte of a report
// may still be going out when the next start prints.
[[gnu::section(".noinit")]] bool Sending;

} // namespace

void Board_Setup() {
  Reg(Clock_Xtalfreq) = Xtalfreq_16_Mhz;
  Reg(Clock_Hfclkstarted) = 0;
  Reg(Clock_Hfclkstart) = 1;
  Board_Wait([] { return Reg(Clock_Hfclkstarted) != 0; });

  // TX an output that idles high; 8N1, no flow control.
  Reg(Gpio_Outset) = 1u << Tx_Pin;
  Reg(Gpio_Dirset) = 1u << Tx_Pin;
  Reg(Uart_Pselrts) = Pin_Disconnected;
  Reg(Uart_Pselcts) = Pin_Disconnected;
  Reg(Uart_Pseltxd) = Tx_Pin;
  Reg(Uart_Pselrxd) = Rx_Pin;
  Reg(Uart_Baudrate) = Baudrate_115200;
  Reg(Uart_Config) = 0;
  Reg(Uart_Enable) = Uart_Enabled;
  Reg(Uart_Txdrdy) = 0;
  Reg(Uart_Rxdrdy) = 0;
  Reg(Uart_Starttx) = 1;
  Reg(Uart_Startrx) = 1;
  Sending = false;
}

void Board_Uart_Put(uint8_t Byte) {
  if (Sending)
    Board_Wait([] { return Reg(Uart_Txdrdy) != 0; });
  Reg(Uart_Txdrdy) = 0;
  Reg(Uart_Txd) = Byte;
  Sending = true;
}

int Board_Uart_Get(bool Wait) {
  do {
    if (Reg(Uart_Error) != 0) {
      // A framing error or overrun: cleared, the byte it spoilt still read.
      Reg(Uart_Errorsrc) = Reg(Uart_Errorsrc);
      Reg(Uart_Error) = 0;
    }
    if (Reg(Uart_Rxdrdy) != 0) {
      Reg(Uart_Rxdrdy) = 0;
      return static_cast<int>(Reg(Uart_Rxd) & 0xff);
    }
  } while (Wait);
  return -1;
}
