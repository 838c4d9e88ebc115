/*
 * Cuts a text into chunk telegrams and joins them again, one telegram per call. Both public
 * functions forward to one routine, so the two layouts differ only by the optional name field.
 * Between calls the position lives in the caller's sequence variable: storing computes the slice
 * from it, loading overwrites it from the telegram.
 */
#include "telegram/long_text.h"

#include "telegram/telegram_kinds.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr BYTE SUB_TEXT = 14;
constexpr BYTE SUB_NAMED_TEXT = 12;

bool IsLongTextBlank(char c)
{
    // A fixed list keeps the result independent of the locale, and bytes above 127 need no cast as
    // isspace would.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsLongTextBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsLongTextBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// One codec for both sub-commands; name is null for sub-command 14.
bool Exchange(std::string& text, std::string* name, BYTE& tag, CQMXStyleTelegram& tg,
              int32_t& sequence, bool store, int32_t& flag)
{
    if (store) {
        // Trimmed anew on every call: the text must not change before the last chunk, or the
        // offsets shift.
        const std::string_view whole = Trimmed(text);
        const auto len = static_cast<long long>(whole.size());
        const long long index = std::max<int32_t>(sequence, 0);
        // 450 bytes give 0..200, 200..400 and 400..450; exactly 400 end with the second chunk,
        // with no empty one after it.
        const long long start = std::min(index * LONG_TEXT_CHUNK_SIZE, len);
        const long long end = std::min(start + LONG_TEXT_CHUNK_SIZE, len);
        const bool last = end >= len || index >= LONG_TEXT_MAX_CHUNKS - 1;

        SetIfeData(tg, 0, name ? SUB_NAMED_TEXT : SUB_TEXT, last ? 1 : 0, index);
        tg.SetType(TELEGRAM_TYPE_PC2PC);
        ++sequence;

        int cursor = 9;
        BYTE flagByte = flag != 0 ? 1 : 0;
        tg.ExchangeByte(cursor, flagByte, true, true);
        tg.ExchangeByte(cursor, tag, true, true);
        if (name) {
            // Later chunks still carry the name's count byte, as 0, so the layout stays the same.
            std::string nameField = index == 0 ? *name : std::string();
            tg.ExchangeString(cursor, nameField, true, LONG_TEXT_NAME_SIZE, true, false);
        }
        std::string chunk(whole.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        tg.ExchangeString(cursor, chunk, true, LONG_TEXT_CHUNK_SIZE, true, true);
        return last;
    }

    sequence = tg.GetByteAt(8);
    if (sequence == 0)
        text.clear();
    int cursor = 9;
    BYTE flagByte = 0;
    tg.ExchangeByte(cursor, flagByte, false, false);
    flag = flagByte != 0 ? 1 : 0;
    tg.ExchangeByte(cursor, tag, false, false);
    std::string nameField;
    // Read from every chunk, though kept only from chunk 0, because the cursor must pass this
    // field to reach the text.
    if (name)
        tg.ExchangeString(cursor, nameField, false, LONG_TEXT_NAME_SIZE, false, false);
    std::string chunk;
    tg.ExchangeString(cursor, chunk, false, LONG_TEXT_CHUNK_SIZE, false, false);
    text += chunk;
    if (name && sequence == 0)
        *name = nameField;
    return tg.GetByteAt(7) != 0;
}

} // namespace

bool ExchangeLongText(std::string& text, BYTE& tag, CQMXStyleTelegram& tg, int32_t& sequence,
                      bool store, int32_t& flag)
{
    return Exchange(text, nullptr, tag, tg, sequence, store, flag);
}

bool ExchangeNamedLongText(std::string& text, std::string& name, BYTE& tag, CQMXStyleTelegram& tg,
                           int32_t& sequence, bool store, int32_t& flag)
{
    return Exchange(text, &name, tag, tg, sequence, store, flag);
}
