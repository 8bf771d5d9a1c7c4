#!/usr/bin/env python3
"""Writes the flash that a device holds after it took an S-record image whole: the data
records' bytes from the lowest address written to the highest, gaps as 0xFF (what the
simulated device writes with flash-out).

    flash_image.py IMAGE OUTPUT
"""
import sys


def main() -> int:
    image, output = sys.argv[1], sys.argv[2]
    memory = {}
    address_digits = {"1": 4, "2": 6, "3": 8}
    with open(image, "rb") as lines:
        for raw in lines:
            line = raw.strip().decode("ascii")
            if len(line) < 4 or line[0] != "S" or line[1] not in address_digits:
                continue
            digits = address_digits[line[1]]
            count = int(line[2:4], 16)
            address = int(line[4:4 + digits], 16)
            data = bytes.fromhex(line[4 + digits:4 + 2 * count - 2])
            for offset, value in enumerate(data):
                memory[address + offset] = value
    if not memory:
        open(output, "wb").close()
        return 0
    low, high = min(memory), max(memory)
    with open(output, "wb") as out:
        out.write(bytes(memory.get(a, 0xFF) for a in range(low, high + 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
