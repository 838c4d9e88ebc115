/*
 * Folds each byte into the register lowest bit first, shifting right bit by bit without a table.
 */
#include "telegram/crc.h"

WORD ComputeCrc(const BYTE* bytes, int n)
{
    WORD crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<WORD>((crc >> 1) ^ 0x8408) : static_cast<WORD>(crc >> 1);
    }
    return static_cast<WORD>(~crc);
}
