/*
 * Millisecond ticks and sleeping, built on the C++ standard clock and thread library.
 */
#include "platform/base/tick.h"

#include <chrono>
#include <thread>

DWORD GetTickCount()
{
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Keeps the low 32 bits: 4294967297 ms gives 1.
    return static_cast<DWORD>(static_cast<unsigned long long>(ms));
}

void Sleep(DWORD milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
