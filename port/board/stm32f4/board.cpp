// STM32F405/F407 (STM32F4-Discovery and similar boards): the core at its
// reset clock, the 16 MHz internal HSI oscillator, with no bus prescalers,
// the flash at 0 wait states and its prefetch and caches off; the console on
// USART1, TX on PA9 and RX on PA10 (alternate function 7).
//
// Every wait on a ready bit is bounded: QEMU's model of the chip
// (netduinoplus2) ignores writes to the clock and flash registers and never
// sets their ready bits.
#include "board.h"

static_assert(VELM_BOARD_CLOCK_HZ == 16000000, "the STM32F4 runs at its 16 MHz HSI here");

namespace {

constexpr uint32_t Rcc = 0x40023800;
constexpr uint32_t Rcc_Cr = Rcc + 0x00, Rcc_Cfgr = Rcc + 0x08;
constexpr uint32_t Rcc_Ahb1enr = Rcc + 0x30, Rcc_Apb2enr = Rcc + 0x44;
constexpr uint32_t Rcc_Cr_Hsion = 1u << 0, Rcc_Cr_Hsirdy = 1u << 1;
constexpr uint32_t Rcc_Cfgr_Sws = 3u << 2; // 0: HSI is the system clock
constexpr uint32_t Rcc_Ahb1enr_Gpioa = 1u << 0, Rcc_Apb2enr_Usart1 = 1u << 4;

constexpr uint32_t Flash_Acr = 0x40023C00;
// LATENCY 0 (bits 0-3), PRFTEN (8), ICEN (9) and DCEN (10) off; ICRST (11)
// and DCRST (12) clear the caches, which only takes while they are off.
constexpr uint32_t Flash_Acr_Caches_Reset = (1u << 11) | (1u << 12);

constexpr uint32_t Gpioa = 0x40020000;
constexpr uint32_t Gpio_Moder = Gpioa + 0x00, Gpio_Pupdr = Gpioa + 0x0C, Gpio_Afrh = Gpioa + 0x24;
constexpr uint32_t Tx_Pin = 9, Rx_Pin = 10, Usart1_Function = 7;

constexpr uint32_t Usart1 = 0x40011000;
constexpr uint32_t Usart_Sr = Usart1 + 0x00, Usart_Dr = Usart1 + 0x04, Usart_Brr = Usart1 + 0x08,
                   Usart_Cr1 = Usart1 + 0x0C, Usart_Cr2 = Usart1 + 0x10, Usart_Cr3 = Usart1 + 0x14;
constexpr uint32_t Usart_Sr_Txe = 1u << 7, Usart_Sr_Rxne = 1u << 5, Usart_Sr_Ore = 1u << 3;
constexpr uint32_t Usart_Cr1_Ue = 1u << 13, Usart_Cr1_Te = 1u << 3, Usart_Cr1_Re = 1u << 2;
// 16x oversampling: the divider is the clock over the baud rate, rounded
// (0x8B at 16 MHz and 115200 baud, 0.08% fast).
constexpr uint32_t Usart_Divider = (VELM_BOARD_CLOCK_HZ + VELM_BOARD_BAUD / 2) / VELM_BOARD_BAUD;

} // namespace

void Board_Setup() {
  // The reset clock, made sure of: HSI on and selected, no prescalers.
  Reg(Rcc_Cr) = Reg(Rcc_Cr) | Rcc_Cr_Hsion;
  Board_Wait([] { return (Reg(Rcc_Cr) & Rcc_Cr_Hsirdy) != 0; });
  Reg(Rcc_Cfgr) = 0;
  Board_Wait([] { return (Reg(Rcc_Cfgr) & Rcc_Cfgr_Sws) == 0; });
  Reg(Flash_Acr) = Flash_Acr_Caches_Reset;
  Reg(Flash_Acr) = 0;

  // PA9 and PA10 to USART1, RX pulled up so that an open line reads idle.
  Reg(Rcc_Ahb1enr) = Reg(Rcc_Ahb1enr) | Rcc_Ahb1enr_Gpioa;
  Reg(Rcc_Apb2enr) = Reg(Rcc_Apb2enr) | Rcc_Apb2enr_Usart1;
  const uint32_t Settled = Reg(Rcc_Apb2enr); // the clocks run before the next access
  static_cast<void>(Settled);
  Reg(Gpio_Moder) = (Reg(Gpio_Moder) & ~((3u << (2 * Tx_Pin)) | (3u << (2 * Rx_Pin)))) |
                    (2u << (2 * Tx_Pin)) | (2u << (2 * Rx_Pin));
  Reg(Gpio_Pupdr) = (Reg(Gpio_Pupdr) & ~(3u << (2 * Rx_Pin))) | (1u << (2 * Rx_Pin));
  Reg(Gpio_Afrh) = (Reg(Gpio_Afrh) & ~((0xfu << (4 * (Tx_Pin - 8))) | (0xfu << (4 * (Rx_Pin - 8))))) |
                   (Usart1_Function << (4 * (Tx_Pin - 8))) | (Usart1_Function << (4 * (Rx_Pin - 8)));

  // 8 data bits, no parity, 1 stop bit, no flow control.
  Reg(Usart_Cr1) = 0;
  Reg(Usart_Cr2) = 0;
  Reg(Usart_Cr3) = 0;
  Reg(Usart_Brr) = Usart_Divider;
  Reg(Usart_Cr1) = Usart_Cr1_Ue | Usart_Cr1_Te | Usart_Cr1_Re;
}

void Board_Uart_Put(uint8_t Byte) {
  Board_Wait([] { return (Reg(Usart_Sr) & Usart_Sr_Txe) != 0; });
  Reg(Usart_Dr) = Byte;
}

int Board_Uart_Get(bool Wait) {
  do {
    // Reading SR then DR also clears an overrun.
    if (Reg(Usart_Sr) & (Usart_Sr_Rxne | Usart_Sr_Ore))
      return static_cast<int>(Reg(Usart_Dr) & 0xff);
  } while (Wait);
  return -1;
}
