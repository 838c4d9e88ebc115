// Small helpers shared by the telegram tests.
#pragma once

#include "telegram/basic_telegram.h"

#include <string>
#include <vector>

// The telegram's bytes 0 .. GetLength()-1.
inline std::vector<BYTE> TelegramBytes(const CBasicTelegram& tg)
{
    return std::vector<BYTE>(tg.m_pData, tg.m_pData + tg.GetReadableLength());
}

// Puts raw bytes into a telegram as if they had been received, length byte included.
inline void FillReceived(CBasicTelegram& tg, const std::vector<BYTE>& bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        tg.m_pData[i] = bytes[i];
}
