// SiFive HiFive1 (FE310, an E31 RV32IMAC core): the core clock from the
// board's 16 MHz crystal, the high-frequency crystal oscillator (HFXOSC)
// through the PLL bypassed, so the clock is the crystal's; the console on
// UART0, RX on GPIO16 and TX on GPIO17 (IOF0), which the board's FTDI chip
// forwards as the second of its two USB serial ports.
//
// Every wait on a ready bit is bounded. Should the crystal not start, the
// core stays on the clock it had: after a reset the internal ring
// oscillator (about 13.8 MHz, not the 16 MHz that the figures assume), or
// what the boot loader chose. The PLL is reconfigured while the ring
// oscillator drives the core (PLL not selected), then selected.
#include "board.h"

static_assert(VELM_BOARD_CLOCK_HZ == 16000000, "the HiFive1 runs at its 16 MHz crystal here");

namespace {

constexpr uint32_t Prci = 0x10008000;
constexpr uint32_t Prci_Hfxosccfg = Prci + 0x04, Prci_Pllcfg = Prci + 0x08,
                   Prci_Plloutdiv = Prci + 0x0C;
constexpr uint32_t Hfxosc_Enable = 1u << 30, Hfxosc_Ready = 1u << 31;
constexpr uint32_t Pll_Select = 1u << 16, Pll_Reference_Hfxosc = 1u << 17, Pll_Bypass = 1u << 18;
constexpr uint32_t Plloutdiv_By_1 = 1u << 8;

constexpr uint32_t Gpio = 0x10012000;
constexpr uint32_t Gpio_Iof_En = Gpio + 0x38, Gpio_Iof_Sel = Gpio + 0x3C;
constexpr uint32_t Uart0_Pins = (1u << 16) | (1u << 17);

constexpr uint32_t Uart0 = 0x10013000;
constexpr uint32_t Uart_Txdata = Uart0 + 0x00, Uart_Rxdata = Uart0 + 0x04,
                   Uart_Txctrl = Uart0 + 0x08, Uart_Rxctrl = Uart0 + 0x0C, Uart_Div = Uart0 + 0x18;
constexpr uint32_t Txdata_Full = 1u << 31, Rxdata_Empty = 1u << 31;
constexpr uint32_t Txctrl_Enable = 1u << 0, Rxctrl_Enable = 1u << 0;
// The baud rate is the clock over (div + 1): 138 gives 115108 baud at 16 MHz.
constexpr uint32_t Uart_Divider = (VELM_BOARD_CLOCK_HZ + VELM_BOARD_BAUD / 2) / VELM_BOARD_BAUD - 1;

} // namespace

void Board_Setup() {
  Reg(Prci_Hfxosccfg) = Hfxosc_Enable;
  if (Board_Wait([] { return (Reg(Prci_Hfxosccfg) & Hfxosc_Ready) != 0; })) {
    // The PLL bypassed, its reference the crystal, then the PLL's output
    // (the crystal's clock, undivided) selected as the core clock.
    Reg(Prci_Pllcfg) = Pll_Reference_Hfxosc | Pll_Bypass;
    Reg(Prci_Plloutdiv) = Plloutdiv_By_1;
    Reg(Prci_Pllcfg) = Pll_Reference_Hfxosc | Pll_Bypass | Pll_Select;
  }

  Reg(Uart_Div) = Uart_Divider;
  Reg(Uart_Txctrl) = Txctrl_Enable; // 8N1: one stop bit, no watermark interrupts
  Reg(Uart_Rxctrl) = Rxctrl_Enable;
  Reg(Gpio_Iof_Sel) = Reg(Gpio_Iof_Sel) & ~Uart0_Pins;
  Reg(Gpio_Iof_En) = Reg(Gpio_Iof_En) | Uart0_Pins;
}

void Board_Uart_Put(uint8_t Byte) {
  Board_Wait([] { return (Reg(Uart_Txdata) & Txdata_Full) == 0; });
  Reg(Uart_Txdata) = Byte;
}

int Board_Uart_Get(bool Wait) {
  do {
    // A read takes the byte out of the receive queue.
    const uint32_t Data = Reg(Uart_Rxdata);
    if ((Data & Rxdata_Empty) == 0)
      return static_cast<int>(Data & 0xff);
  } while (Wait);
  return -1;
}
