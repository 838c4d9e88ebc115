// Archive streams over an in-memory file: byte order, buffering, storing in place, end
// of stream, piecewise reads, detaching, and errors of the mode and of the file.
#include "platform/store/archive.h"
#include "platform/store/memfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

TEST(Archive, NumbersAreLittleEndian)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        EXPECT_TRUE(ar.IsStoring());
        EXPECT_FALSE(ar.IsLoading());
        ar << DWORD{0x12345678} << BYTE{0xAB} << WORD{0xBEEF} << int32_t{-2};
        ar.Flush();
    }
    EXPECT_EQ(file.Data(), (Bytes{0x78, 0x56, 0x34, 0x12, 0xAB, 0xEF, 0xBE, 0xFE, 0xFF, 0xFF, 0xFF}));

    CArchive in(&file, CArchive::load);
    EXPECT_TRUE(in.IsLoading());
    DWORD d = 0;
    BYTE b = 0;
    WORD w = 0;
    int32_t i = 0;
    in >> d >> b >> w >> i;
    EXPECT_EQ(d, 0x12345678u);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(in.IsBufferEmpty());
}

TEST(Archive, StoreBuffersUntilFlushOrFull)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    EXPECT_EQ(ar.GetBufferSize(), 4096u);
    const Bytes block(5000, 0x11);
    ar.Write(block.data(), 100);
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_FALSE(ar.IsBufferEmpty());
    ar.Write(block.data(), 4000);
    EXPECT_EQ(file.GetLength(), 4096u);   // one full buffer went out
    ar.Flush();
    EXPECT_EQ(file.GetLength(), 4100u);
    EXPECT_TRUE(ar.IsBufferEmpty());
}

TEST(Archive, DestroyingAStoreArchiveFlushesUnlessDetached)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        ar << DWORD{1};
    }
    EXPECT_EQ(file.GetLength(), 4u);

    CMemFile lost;
    {
        CArchive ar(&lost, CArchive::store);
        ar << DWORD{1};
        ar.Detach();
        EXPECT_EQ(ar.GetFile(), nullptr);
        EXPECT_THROW(ar << DWORD{2}, CArchiveException);
    }
    EXPECT_EQ(lost.GetLength(), 0u);
}

TEST(Archive, ReadingPastTheEndIsAnArchiveException)
{
    CMemFile file(Bytes{1, 2, 3});
    CArchive ar(&file, CArchive::load);
    DWORD d = 0;
    try {
        ar >> d;
        FAIL() << "no exception";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
    }

    CMemFile empty;
    CArchive none(&empty, CArchive::load);
    BYTE b = 0;
    EXPECT_THROW(none >> b, CArchiveException);
}

TEST(Archive, ReadCallsTheFileUntilItHasWhatItNeeds)
{
    Bytes data(10000);
    std::iota(data.begin(), data.end(), BYTE{0});
    CMemFile file(data);
    file.SetReadChunk(3);   // like a socket that delivers a few bytes per receive
    CArchive ar(&file, CArchive::load);

    DWORD first = 0;
    ar >> first;
    EXPECT_EQ(first, 0x03020100u);
    EXPECT_EQ(file.GetReadCalls(), 2u);

    Bytes rest(data.size() - 4);
    EXPECT_EQ(ar.Read(rest.data(), static_cast<UINT>(rest.size())), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 4));
    EXPECT_TRUE(ar.IsBufferEmpty());

    BYTE more[4];
    EXPECT_EQ(ar.Read(more, 4), 0u);   // end of stream: fewer bytes, no exception
    EXPECT_THROW(ar.ReadExact(more, 1), CArchiveException);
}

TEST(Archive, LoadBufferKeepsBytesThatArrivedTogether)
{
    CMemFile file(Bytes{1, 0, 0, 0, 2, 0, 0, 0});
    CArchive ar(&file, CArchive::load);
    DWORD d = 0;
    ar >> d;
    EXPECT_FALSE(ar.IsBufferEmpty());   // the second number is already buffered
    EXPECT_EQ(file.GetReadCalls(), 1u);
    ar >> d;
    EXPECT_EQ(d, 2u);
    EXPECT_TRUE(ar.IsBufferEmpty());
}

TEST(Archive, WrongModeIsRefused)
{
    CMemFile file(Bytes{1, 2, 3, 4});
    CArchive in(&file, CArchive::load);
    try {
        in << DWORD{1};
        FAIL() << "no exception";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::readOnly);
    }
    CArchive out(&file, CArchive::store);
    DWORD d;
    try {
        out >> d;
        FAIL() << "no exception";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::writeOnly);
    }
    out.Detach();
}

TEST(Archive, FileErrorsPassThroughWithTheirCode)
{
    CMemFile file(Bytes{1, 2, 3, 4});
    file.SetReadFailure(10053);
    CArchive in(&file, CArchive::load);
    DWORD d = 0;
    try {
        in >> d;
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_lOsError, 10053);
    }

    CMemFile sink;
    {
        CArchive out(&sink, CArchive::store);
        out << DWORD{7};
        sink.SetWriteFailure(10054);
        EXPECT_THROW(out.Flush(), CFileException);
        sink.SetWriteFailure(0);
    }   // the failed bytes are not written again on destruction
    EXPECT_EQ(sink.GetLength(), 0u);
}

// A memory file lends a store archive its storage for a whole record when nothing is
// waiting in the buffer: the bytes are the file's on Commit, whatever the buffer's size.
// Bytes waiting keep their place ahead of the record (the buffer is used then), room
// that is not committed leaves the file as it was, and a file with a write failure is
// written through the buffer, which meets the failure.
TEST(Archive, AMemoryFileStoresWholeRecordsInPlaceInOrder)
{
    const Bytes record{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    auto put = [&](CArchive& ar) {
        BYTE* room = ar.Room(static_cast<UINT>(record.size()));
        ASSERT_NE(room, nullptr);
        std::copy(record.begin(), record.end(), room);
        ar.Commit(static_cast<UINT>(record.size()));
    };

    CMemFile file;
    CArchive ar(&file, CArchive::store, 16);  // smaller than the record
    put(ar);
    EXPECT_EQ(file.Data(), record) << "in place, before any flush";
    EXPECT_TRUE(ar.IsBufferEmpty());

    ar << BYTE{0xAA};
    ASSERT_EQ(ar.Room(static_cast<UINT>(record.size())), nullptr) << "behind a waiting byte only through the buffer";
    ar.Flush();
    ar << BYTE{0xBB};
    ASSERT_NE(ar.Room(4), nullptr);
    ar.Commit(0);
    ar.Flush();
    Bytes expected = record;
    expected.push_back(0xAA);
    expected.push_back(0xBB);
    EXPECT_EQ(file.Data(), expected);

    ASSERT_NE(ar.Room(8), nullptr);  // never committed
    EXPECT_EQ(file.Data(), expected);
    put(ar);
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(file.Data(), expected);

    CMemFile failing;
    failing.SetWriteFailure(10054);
    CArchive out(&failing, CArchive::store);
    put(out);
    EXPECT_FALSE(out.IsBufferEmpty());
    EXPECT_THROW(out.Flush(), CFileException);
    EXPECT_EQ(failing.GetLength(), 0u);
}

TEST(Archive, CloseFlushesAndDetaches)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar << BYTE{9};
    ar.Close();
    EXPECT_EQ(file.Data(), (Bytes{9}));
    EXPECT_EQ(ar.GetFile(), nullptr);
}

} // namespace
