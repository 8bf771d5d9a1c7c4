/* The demo firmware: a small program that blinks a LED on the target's port 0x4000 and steps
   through a table of delays. It is only ever sent, never run, by flashtx's examples. */
volatile unsigned char *const led = (unsigned char *)0x4000;

static const unsigned short delays[256] = {
    100, 200, 300, 500, 800, 1300, 2100, 3400, 5500, 8900, 14400, 23300, 37700, 61000,
};

static void delay(unsigned n) {
  while (n--) __asm__ volatile("");
}

void main_loop(void) {
  unsigned step = 0;
  for (;;) {
    *led ^= 1;
    delay(delays[step++ & 0xFF] + 1);
  }
}
