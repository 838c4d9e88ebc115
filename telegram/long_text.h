// The chunk codec that spreads a text of any length over type-110 telegrams (sub-
// command 14, or 12 with a name) and joins the chunks again. Free functions called
// once per telegram; the caller owns the telegram and the variables passed.
#pragma once

#include "telegram/basic_telegram.h"

#include <cstdint>
#include <string>

// Text bytes carried by one chunk telegram.
inline constexpr int LONG_TEXT_CHUNK_SIZE = 200;
// Longest name carried by the first chunk of a named text.
inline constexpr int LONG_TEXT_NAME_SIZE = 20;
// The sequence number is one byte: a text ends after at most 256 chunks.
inline constexpr int LONG_TEXT_MAX_CHUNKS = 256;

// Chunk telegram layout: [5] 110, [6] sub-command (14, or 12 named), [7] 1 on the
// last chunk, [8] sequence number from 0, [9] flag 1/0, [10] tag, [11] str(200)
// chunk, or for sub-command 12 [11] str(20) name (empty after chunk 0) then str(200).
//
// store: fills tg (a fresh telegram) with chunk number sequence of text and
//   increments sequence; the caller starts with sequence 0 and repeats with a new
//   telegram until the call returns true. The text is trimmed at both ends as a
//   whole; the chunks themselves are sent untrimmed, so blanks at a chunk boundary
//   survive. Texts longer than 256 chunks (51200 bytes) are cut there: the 256th
//   chunk is marked last, so a receiver never sees the sequence number wrap to 0.
//   An empty text gives one telegram with an empty chunk, marked last.
// load: decodes tg into the variables: sequence := its sequence number; on 0 the
//   text is emptied first; the chunk is appended to text, flag and tag are set.
// Returns true when the chunk handled is the last.
bool ExchangeLongText(std::string& text, BYTE& tag, CQMXStyleTelegram& tg, int32_t& sequence,
                      bool store, int32_t& flag);

// The same with sub-command 12 and a name: stored into chunk 0 only; on loading it is
// handed to the caller (name := field) when the sequence number is 0.
bool ExchangeNamedLongText(std::string& text, std::string& name, BYTE& tag, CQMXStyleTelegram& tg,
                           int32_t& sequence, bool store, int32_t& flag);
