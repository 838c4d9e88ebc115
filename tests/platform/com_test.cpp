// The COM-like object model: ids, strings, variants, reference counts, dispatch by
// description, event sinks, factories and the registration store.
#include "platform/com/com.h"
#include "platform/com/com_bstr.h"
#include "platform/com/com_dispatch.h"
#include "platform/com/com_events.h"
#include "platform/com/com_guid.h"
#include "platform/com/com_module.h"
#include "platform/com/com_variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- GUIDs ------------------------------------------------------------------------

constexpr GUID kSample{0x8031EEE8, 0x1F7F, 0x49CA, {0x97, 0xB0, 0x02, 0xF4, 0x04, 0x26, 0xF5, 0x96}};

// Formatting gives upper-case hex in braces. Parsing takes either letter case and works with or
// without the braces, so text in the store and hand-written ids compare equal as values.
TEST(Guid, FormatsUpperCaseWithBracesAndParsesBack)
{
    EXPECT_EQ(GuidToString(kSample), "{8031EEE8-1F7F-49CA-97B0-02F40426F596}");
    EXPECT_EQ(GuidFromString("{8031EEE8-1F7F-49CA-97B0-02F40426F596}"), kSample);
    EXPECT_EQ(GuidFromString("8031eee8-1f7f-49ca-97b0-02f40426f596"), kSample);
    EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

class GuidRejects : public ::testing::TestWithParam<const char*> {};

// The rejected text is streamed into the failure message, because the assertion alone would only
// say that has_value() was true.
TEST_P(GuidRejects, Text) { EXPECT_FALSE(GuidFromString(GetParam()).has_value()) << GetParam(); }

// Each text breaks one rule: nothing at all, braces only, 11 or 13 digits in the last group, one
// brace without its partner, a plus sign for a hyphen, a G among the hex digits, a leading space,
// a space among the digits. The last one keeps the correct total length, so a length check alone
// would not refuse it.
INSTANTIATE_TEST_SUITE_P(Bad, GuidRejects,
                         ::testing::Values("", "{}", "{8031EEE8-1F7F-49CA-97B0-02F40426F59}",
                                           "{8031EEE8-1F7F-49CA-97B0-02F40426F5960}",
                                           "{8031EEE8-1F7F-49CA-97B0-02F40426F596", "8031EEE8-1F7F-49CA-97B0-02F40426F596}",
                                           "{8031EEE8+1F7F-49CA-97B0-02F40426F596}",
                                           "{8031EEEG-1F7F-49CA-97B0-02F40426F596}",
                                           " {8031EEE8-1F7F-49CA-97B0-02F40426F596}",
                                           "{8031EEE8-1F7F-49CA-97B0-02F4 426F596}"));

// ---- BSTR -------------------------------------------------------------------------

TEST(Bstr, NullIsAbsentAndDistinctFromEmpty)
{
    EXPECT_EQ(SysAllocString(static_cast<const char*>(nullptr)), nullptr);
    // A zero-length string still has a block of its own. The non-null pointer is what tells
    // "empty" from "absent", and ToOptional and FromOptional have to carry that difference both
    // ways.
    CBstr empty(std::string_view(""));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    EXPECT_EQ(empty.ToOptional(), std::optional<std::string>(""));
    EXPECT_EQ(CBstr().ToOptional(), std::nullopt);
    EXPECT_TRUE(CBstr::FromOptional(std::nullopt).IsNull());
    EXPECT_FALSE(CBstr::FromOptional(std::string()).IsNull());
}

TEST(Bstr, KeepsLengthEmbeddedNulAndUtf8)
{
    // The explicit count of 7 is needed, since building from the literal alone would stop at the
    // embedded NUL. The bytes are K, two for the o-umlaut, l, n, NUL and x.
    const std::string text("K\xC3\xB6ln\0x", 7);
    CBstr b(text);
    // The length counts bytes, not characters, and runs past the embedded NUL.
    EXPECT_EQ(SysStringLen(b.get()), 7u);
    EXPECT_EQ(b.View(), text);
    // A terminator follows the text outside the counted length, so index 7 can be read although
    // the length is 7.
    EXPECT_EQ(b.get()[7], '\0');
    CBstr copy = b;
    // Copying allocates a second block; two owners of one pointer would free it twice.
    EXPECT_NE(copy.get(), b.get());
    EXPECT_EQ(copy.View(), text);
}

// Freed short strings are handed out again: whatever lengths come and go, in whatever
// order and on whichever thread they are freed, every string keeps its own bytes.
TEST(Bstr, ReusedBlocksKeepEveryLengthAndText)
{
    // Byte i is seed + i % 23, so with seeds 'a' to 'c' the text stays within 'a' to 'y'. The seed
    // changes with the round, so bytes left in a reused block from an earlier round differ from
    // the expected ones at every position.
    auto textOf = [](std::size_t len, char seed) {
        std::string t(len, seed);
        for (std::size_t i = 0; i < len; ++i)
            t[i] = static_cast<char>(seed + i % 23);
        return t;
    };
    std::vector<BSTR> live;
    for (int round = 0; round < 3; ++round) {
        // 201 strings are alive together, one for each length from 0 to 200, so two of them
        // sharing a block would show up as damaged text below.
        for (std::size_t len = 0; len <= 200; ++len)
            live.push_back(SysAllocString(textOf(len, static_cast<char>('a' + round))));
        for (std::size_t len = 0; len <= 200; ++len) {
            // live is emptied at the end of each round, so its size is 201 here and the index
            // comes out as len.
            BSTR b = live[live.size() - 201 + len];
            ASSERT_EQ(SysStringLen(b), len);
            ASSERT_EQ(std::string_view(b, len), textOf(len, static_cast<char>('a' + round)));
            ASSERT_EQ(b[len], '\0');
        }
        // Every other string freed here, in reverse order, the rest on another thread.
        std::vector<BSTR> elsewhere;
        // The test i-- > 0 compares before it decrements, which lets an unsigned index count down
        // to 0 without wrapping past it.
        for (std::size_t i = live.size(); i-- > 0;) {
            // Index equals length here, so odd lengths are freed on this thread and even lengths,
            // including 0, on the other one.
            if (i % 2)
                SysFreeString(live[i]);
            else
                elsewhere.push_back(live[i]);
        }
        // The pointers are dangling or about to be freed by the other thread, so they are dropped
        // before the next round fills the list again.
        live.clear();
        // The join comes at once, so the frees have finished before the next round allocates and
        // before elsewhere, captured by reference, goes out of scope.
        std::thread([&] {
            for (BSTR b : elsewhere)
                SysFreeString(b);
        }).join();
    }
    // A string whose block holds only its own bytes (as another module's allocator
    // makes them) is freed, not kept: the next string of its class must not get it.
    for (int i = 0; i < 64; ++i) {
        // The block is laid out by hand: a 4-byte length, 3 bytes of text and 1 terminator, 8
        // bytes with no room to spare.
        auto* foreign = static_cast<char*>(std::malloc(4 + 3 + 1));
        const std::uint32_t three = 3;
        std::memcpy(foreign, &three, 4);
        // Four bytes are copied so that the literal's own NUL becomes the terminator.
        std::memcpy(foreign + 4, "abc", 4);
        // A BSTR points at its text, so the pointer handed over lies 4 bytes past the start of the
        // allocation.
        SysFreeString(foreign + 4);
        // This string needs 4 + 25 + 1 = 30 bytes. Had the 8-byte foreign block been kept for
        // reuse and handed out here, the text would run over its end.
        BSTR b = SysAllocString(std::string_view("0123456789012345678901234"));  // 25 bytes
        EXPECT_EQ(std::string_view(b, 25), "0123456789012345678901234");
        SysFreeString(b);
    }
    // A string made from a freed block of a longer one is exactly its own length.
    BSTR longer = SysAllocString(std::string_view("0123456789012345678901234"));
    SysFreeString(longer);
    BSTR shorter = SysAllocString(std::string_view("ab"));
    EXPECT_EQ(SysStringLen(shorter), 2u);
    // The view takes 3 bytes to include the terminator. If the old block is reused and only "ab"
    // were written, the third byte would still be the '2' of the longer text.
    EXPECT_EQ(std::string_view(shorter, 3), std::string_view("ab\0", 3));
    SysFreeString(shorter);
}

// ---- Reference counting ---------------------------------------------------------

struct IFoo : IUnknown {
    // The ids of IFoo, IBar and kExtraIid differ only in their last byte (8, 9 and 10), so a
    // comparison that stopped short of the full GUID would mix them up.
    static constexpr IID iid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual int Foo() = 0;
};
struct IBar : IUnknown {
    static constexpr IID iid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    virtual int Bar() = 0;
};
// No interface type carries this id; an object answers it only through its QueryExtraInterface
// hook.
constexpr IID kExtraIid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};

// Two interfaces mean two IUnknown bases inside one object, which is why callers cast to IFoo or
// IBar before converting to IUnknown. The destructor is protected, so code outside cannot delete
// the object or put it on the stack; its life ends through Release.
class FooBar : public CUnknownImpl<IFoo, IBar> {
public:
    // The counter is borrowed and is written in the destructor, so it must outlive the object. The
    // tests declare it before any pointer to the object.
    explicit FooBar(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    int Foo() override { return 1; }
    int Bar() override { return 2; }

protected:
    ~FooBar() override { ++*m_destroyed; }
    // The hook returns a bare pointer and adds no reference; the count of 7 checked further down
    // shows that the base adds it. The cast to IBar matters because a void* no longer knows which
    // base it points to.
    void* QueryExtraInterface(REFIID riid) override { return riid == kExtraIid ? static_cast<IBar*>(this) : nullptr; }

private:
    std::atomic<int>* m_destroyed;
};

TEST(RefCount, LastReleaseDestroysOnce)
{
    std::atomic<int> destroyed{0};
    FooBar* raw = new FooBar(&destroyed);
    // A new object starts at a count of 0, so the first AddRef reports 1. Code that uses a bare
    // new has to take that first reference itself.
    EXPECT_EQ(raw->AddRef(), 1u);
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, QueryInterfaceGivesEachInterfaceAndOneIdentity)
{
    std::atomic<int> destroyed{0};
    {
        // The inner scope makes all the smart pointers below let go before the destruction count
        // is checked.
        CComPtr<FooBar> obj = MakeComObject<FooBar>(&destroyed);
        CComPtr<IBar> bar;
        ASSERT_EQ(obj->QueryInterface(IBar::iid, bar.PutVoid()), S_OK);
        EXPECT_EQ(bar->Bar(), 2);
        CComPtr<IFoo> foo;
        ASSERT_EQ(bar.QueryInterface(foo), S_OK);
        EXPECT_EQ(foo->Foo(), 1);

        CComPtr<IUnknown> u1, u2;
        ASSERT_EQ(foo->QueryInterface(IID_IUnknown, u1.PutVoid()), S_OK);
        ASSERT_EQ(bar->QueryInterface(IID_IUnknown, u2.PutVoid()), S_OK);
        // COM identity: asking for IUnknown must give the same address whichever interface is
        // asked. The object holds two IUnknown bases, so returning the nearest one would give two
        // different addresses.
        EXPECT_EQ(u1.get(), u2.get());

        CComPtr<IBar> extra;
        EXPECT_EQ(obj->QueryInterface(kExtraIid, extra.PutVoid()), S_OK);
        EXPECT_EQ(extra.get(), bar.get());

        // Starting from a non-null value shows that a refused query writes null, rather than
        // leaving the caller with an old pointer it might release.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(obj->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(obj->QueryInterface(IFoo::iid, nullptr), E_POINTER);
        // 1 (obj) + bar + foo + u1 + u2 + extra; AddRef reports the count.
        EXPECT_EQ(obj->AddRef(), 7u);
        // Balances the AddRef that was made only to read the count; without it the object would
        // outlive the scope.
        obj->Release();
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, CountsAreSafeAcrossThreads)
{
    std::atomic<int> destroyed{0};
    {
        CComPtr<FooBar> obj = MakeComObject<FooBar>(&destroyed);
        std::vector<std::thread> threads;
        // The lambda captures obj by value, so each thread owns a reference of its own for as long
        // as it runs.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([obj] {
                for (int i = 0; i < 20000; ++i) {
                    // Each pass takes two references, one by copy and one by query, and drops both
                    // at the end of the loop body. Over 8 threads that makes 320,000 balanced
                    // pairs.
                    CComPtr<FooBar> copy = obj;
                    CComPtr<IFoo> foo;
                    copy.QueryInterface(foo);
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(destroyed, 0);
        // With the threads gone only obj and this AddRef remain. One lost or doubled update would
        // give another number here or destroy the object early.
        EXPECT_EQ(obj->AddRef(), 2u);
        obj->Release();
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ComPtr, CopyMoveAttachDetach)
{
    std::atomic<int> destroyed{0};
    // The count goes to 1 with a, to 2 with b, and stays at 2 when c takes over b's reference and
    // when it passes through raw into d. Clearing a leaves 1, and d.Release() takes it to 0.
    CComPtr<FooBar> a = MakeComObject<FooBar>(&destroyed);
    CComPtr<FooBar> b = a;
    CComPtr<FooBar> c = std::move(b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, a);
    FooBar* raw = c.Detach();
    CComPtr<FooBar> d;
    // Attach takes over the reference that Detach gave up and adds none. If it added one, the
    // final Release would leave the object alive.
    d.Attach(raw);
    a = nullptr;
    EXPECT_EQ(destroyed, 0);
    // The count is 1 here, so an assignment that released the old pointer before adding the new
    // reference would destroy the object it is about to keep.
    d = d; // self-assignment keeps it
    d.Release();
    EXPECT_EQ(destroyed, 1);
}

// ---- Variants -----------------------------------------------------------------------

TEST(Variant, ClearFreesStringAndReleasesReference)
{
    std::atomic<int> destroyed{0};
    CComPtr<FooBar> obj = MakeComObject<FooBar>(&destroyed);
    {
        // The cast picks one of the object's two IUnknown bases; without it the conversion is
        // ambiguous.
        CVariant v = CVariant::Unknown(static_cast<IFoo*>(obj.get()));
        EXPECT_EQ(v.vt(), VT_UNKNOWN);
        CVariant copy = v;
        // obj, v and copy hold one reference each, and this AddRef makes 4. The Release that
        // follows puts the count back.
        EXPECT_EQ(obj->AddRef(), 4u);
        obj->Release();
    }
    // Both variants have gone and given back their references, so only obj and this AddRef are
    // counted.
    EXPECT_EQ(obj->AddRef(), 2u);
    obj->Release();

    VARIANT raw;
    VariantInit(&raw);
    raw.vt = VT_BSTR;
    raw.bstrVal = SysAllocString("text"); // ASan reports the leak if Clear does not free it
    EXPECT_EQ(VariantClear(&raw), S_OK);
    EXPECT_EQ(raw.vt, VT_EMPTY);
}

TEST(Variant, CopyIsDeepForStringsAndKeepsAbsent)
{
    CVariant s = CVariant::Bstr("abc");
    CVariant copy = s;
    // Different addresses with equal text prove a deep copy, so each variant can free its own
    // string.
    EXPECT_NE(copy.get().bstrVal, s.get().bstrVal);
    EXPECT_EQ(BstrView(copy.get().bstrVal), "abc");

    // An absent string is a VT_BSTR with a null pointer, not VT_EMPTY. The copy must keep both the
    // type and the null, or a method could no longer tell absent from empty.
    CVariant absent = CVariant::Bstr(std::nullopt);
    CVariant absentCopy = absent;
    EXPECT_EQ(absentCopy.vt(), VT_BSTR);
    EXPECT_EQ(absentCopy.get().bstrVal, nullptr);

    CVariant empty = CVariant::Bstr("");
    EXPECT_NE(empty.get().bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(empty.get().bstrVal), 0u);
}

TEST(Variant, ByRefBorrowsAndOwnsNothing)
{
    SHORT levels[16] = {-126, 5};
    {
        CVariant r = CVariant::I2Ref(levels);
        EXPECT_EQ(r.vt(), VT_I2 | VT_BYREF);
        // The variant carries only the address of the first element, so the write to index 1 lands
        // in the caller's array.
        r.get().piVal[1] = 7;
        CVariant copy = r;
        // Copying a by-reference variant copies the address, so both variants refer to the same
        // storage and neither frees it.
        EXPECT_EQ(copy.get().piVal, levels);
    }
    EXPECT_EQ(levels[1], 7);
    BSTR held = SysAllocString("kept");
    { CVariant r = CVariant::BstrRef(&held); }
    EXPECT_EQ(BstrView(held), "kept"); // not freed by the by-reference variant
    // The variable held still owns its string after the variant has gone, so the test frees it.
    SysFreeString(held);
}

TEST(Variant, TypeNames)
{
    // A by-reference type takes the name of its base type with a star added: VT_I4 | VT_BYREF
    // gives "long*".
    EXPECT_EQ(VarTypeName(VT_I2), "short");
    EXPECT_EQ(VarTypeName(VT_I4 | VT_BYREF), "long*");
    EXPECT_EQ(VarTypeName(VT_BOOL), "VARIANT_BOOL");
    EXPECT_EQ(VarTypeName(VT_UNKNOWN), "IUnknown*");
    EXPECT_EQ(VarTypeName(VT_VOID), "void");
}

// ---- Dispatch by description ------------------------------------------------------

const InterfaceDesc& TestInterface()
{
    // The static lives until the program ends and is built on first use, so dispatch objects and
    // the type library can refer to it. A method's number here is the case that TestDispatch runs.
    // "MaybeError" marks its out parameter as allowed to be null, while "GetPair" does not.
    static const InterfaceDesc desc{
        "_DTest",
        {0x22222222, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}},
        "test",
        false,
        {
            {1, "Combine", VT_I4, {ParamDesc::In("nShort", VT_I2), ParamDesc::In("nLong", VT_I4), ParamDesc::In("sText", VT_BSTR)}},
            {2, "GetPair", VT_VOID, {ParamDesc::In("nIndex", VT_I2), ParamDesc::Out("pnFirst", VT_I4), ParamDesc::Out("pnSecond", VT_I2)}},
            {3, "MaybeError", VT_BOOL, {ParamDesc::Out("pnError", VT_I4, true)}},
            {4, "Describe", VT_BSTR, {ParamDesc::In("sText", VT_BSTR), ParamDesc::In("date", VT_DATE), ParamDesc::In("pObject", VT_UNKNOWN)}},
            {5, "Throws", VT_VOID, {}},
            {6, "WrongResult", VT_BOOL, {}},
            {-552, "AboutBox", VT_VOID, {}},
        },
    };
    return desc;
}

// Implements the described methods in one switch and counts how often a body is entered. Tests
// read calls to tell a request refused during checking, which leaves it at 0, from one that
// reached OnInvoke.
class TestDispatch : public CDispatchImpl<> {
public:
    TestDispatch() : CDispatchImpl(TestInterface()) {}
    int calls = 0;

protected:
    // Arguments are read by their declared position starting from 0, although the raw array holds
    // them in reverse; args hides that reversal. The description has been applied before this
    // runs, so the cases do not repeat its checks.
    HRESULT OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant& result) override
    {
        ++calls;
        switch (func.id) {
        case 1:
            // The factor 1000 keeps the three arguments apart in one number: 3, 20 and "abcd" give
            // 3000 + 20 + 4 = 3024, and swapped arguments would change it. Absent text counts as
            // length 0.
            result = CVariant::I4(args.Short(0) * 1000 + args.Long(1) + static_cast<LONG>(args.Text(2).size()));
            return S_OK;
        // Both pointers are written without a null test, because the description does not allow
        // null for these two and such a call is refused earlier.
        case 2:
            *args.LongRef(1) = args.Short(0) * 10;
            *args.ShortRef(2) = static_cast<SHORT>(args.Short(0) + 1);
            return S_OK;
        case 3:
            // This parameter may be null by its description, so the body has to test it. The
            // result then reports which case it saw.
            if (LONG* p = args.LongRef(0))
                *p = 42;
            result = CVariant::Bool(args.LongRef(0) != nullptr);
            return S_OK;
        case 4: {
            // OptionalText keeps null and "" apart: null gives "absent", an empty string gives
            // "[]".
            std::string d = args.OptionalText(0) ? "[" + *args.OptionalText(0) + "]" : "absent";
            // The cast drops the fraction, so a date of 36526.5 appears as 36526.
            d += " " + std::to_string(static_cast<int>(args.Date(1)));
            d += args.Unknown(2) ? " object" : " none";
            result = CVariant::Bstr(d);
            return S_OK;
        }
        case 5:
            // The throw checks that the dispatch layer turns a C++ exception into DISP_E_EXCEPTION
            // instead of letting it leave Invoke.
            throw std::runtime_error("broken");
        case 6:
            result = CVariant::I4(1); // not the described VARIANT_BOOL
            return S_OK;
        default:
            // The described id -552 ends up here, which keeps "known but not implemented" distinct
            // from an unknown id, which never reaches this method.
            return E_NOTIMPL;
        }
    }
};

struct DispatchTest : ::testing::Test {
    // Each test gets a fixture of its own, and so a fresh object whose call count starts at 0.
    CComPtr<TestDispatch> obj = MakeComObject<TestDispatch>();

    HRESULT Call(DISPID id, std::vector<CVariant> args, CVariant* result = nullptr, UINT* argErr = nullptr,
                 EXCEPINFO* ex = nullptr)
    {
        // InvokeMethod takes the arguments in declaration order, and the result is written
        // straight into the caller's CVariant. With no result wanted it passes null, which the
        // dispatch object has to accept.
        return InvokeMethod(obj.get(), id, std::move(args), result ? &result->get() : nullptr, ex, argErr);
    }
};

TEST_F(DispatchTest, ArgumentsArriveInDeclarationOrder)
{
    CVariant r;
    ASSERT_EQ(Call(1, {CVariant::I2(3), CVariant::I4(20), CVariant::Bstr("abcd")}, &r), S_OK);
    EXPECT_EQ(r.vt(), VT_I4);
    EXPECT_EQ(r.get().lVal, 3024);

    // The raw form: rgvarg[0] is the last argument.
    VARIANT raw[3];
    for (auto& v : raw)
        VariantInit(&v);
    // The raw array is reversed, so raw[2] is the first declared argument. The expected result is
    // 1 * 1000 + 2 + 0 = 1002, the null string adding nothing.
    raw[2].vt = VT_I2, raw[2].iVal = 1;
    raw[1].vt = VT_I4, raw[1].lVal = 2;
    raw[0].vt = VT_BSTR, raw[0].bstrVal = nullptr;
    DISPPARAMS p{raw, nullptr, 3, 0};
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(obj->Invoke(1, DISPATCH_METHOD, &p, &out, nullptr, nullptr), S_OK);
    EXPECT_EQ(out.lVal, 1002);
}

TEST_F(DispatchTest, OutParametersAreWrittenThroughTheirPointers)
{
    // Starting at -1 makes a write that never happened visible; an input of 4 must give 4 * 10 =
    // 40 and 4 + 1 = 5.
    LONG first = -1;
    SHORT second = -1;
    CVariant r;
    ASSERT_EQ(Call(2, {CVariant::I2(4), CVariant::I4Ref(&first), CVariant::I2Ref(&second)}, &r), S_OK);
    EXPECT_EQ(first, 40);
    EXPECT_EQ(second, 5);
    // The method is described as VT_VOID, so the result variant stays empty even though one was
    // supplied.
    EXPECT_EQ(r.vt(), VT_EMPTY);
}

TEST_F(DispatchTest, NullOutPointerIsRefusedUnlessAllowed)
{
    SHORT second = 0;
    UINT argErr = 99;
    EXPECT_EQ(Call(2, {CVariant::I2(4), CVariant::I4Ref(nullptr), CVariant::I2Ref(&second)}, nullptr, &argErr),
              E_POINTER);
    EXPECT_EQ(argErr, 1u); // rgvarg index of the second of three arguments
    // The refusal comes before the body runs, so the valid second pointer is not written either.
    EXPECT_EQ(obj->calls, 0);

    CVariant r;
    // The same null is accepted here because this parameter's description allows it, and the body
    // sees a null pointer.
    ASSERT_EQ(Call(3, {CVariant::I4Ref(nullptr)}, &r), S_OK);
    EXPECT_EQ(r.get().boolVal, VARIANT_FALSE);
    LONG err = 0;
    ASSERT_EQ(Call(3, {CVariant::I4Ref(&err)}, &r), S_OK);
    EXPECT_EQ(r.get().boolVal, VARIANT_TRUE);
    EXPECT_EQ(err, 42);
}

TEST_F(DispatchTest, AbsentAndEmptyStringsStayApart)
{
    CVariant r;
    ASSERT_EQ(Call(4, {CVariant::Bstr(std::nullopt), CVariant::Date(36526.5), CVariant::Unknown(nullptr)}, &r), S_OK);
    EXPECT_EQ(BstrView(r.get().bstrVal), "absent 36526 none");
    // A dispatch pointer is accepted where the description asks for VT_UNKNOWN, since every
    // IDispatch is also an IUnknown.
    ASSERT_EQ(Call(4, {CVariant::Bstr(""), CVariant::Date(1), CVariant::Dispatch(obj.get())}, &r), S_OK);
    EXPECT_EQ(BstrView(r.get().bstrVal), "[] 1 object");
}

TEST_F(DispatchTest, AcceptsByRefInputsWideningAndShortRangeLongs)
{
    SHORT s = 2;
    LONG l = 5;
    BSTR text = SysAllocString("xy");
    CVariant r;
    // By-reference inputs are read through their pointers: 2 * 1000 + 5 + 2 letters = 2007.
    ASSERT_EQ(Call(1, {CVariant::I2Ref(&s), CVariant::I4Ref(&l), CVariant::BstrRef(&text)}, &r), S_OK);
    EXPECT_EQ(r.get().lVal, 2007);
    // A long is accepted for the short because -3 fits its range, and a short is widened for the
    // long: -3 * 1000 + 7 + 0 = -2993.
    ASSERT_EQ(Call(1, {CVariant::I4(-3), CVariant::I2(7), CVariant::Bstr("")}, &r), S_OK);
    EXPECT_EQ(r.get().lVal, -2993);
    // A reference to a whole variant is followed to the value inside it. The variant only borrows
    // inner, which therefore has to live until the call returns.
    CVariant inner = CVariant::I2(1);
    ASSERT_EQ(Call(1, {CVariant::VariantRef(&inner.get()), CVariant::I4(0), CVariant::Bstr("")}, &r), S_OK);
    EXPECT_EQ(r.get().lVal, 1000);
    SysFreeString(text);
}

// One refused call and what it must report. The arguments come from a function rather than a
// stored vector, so each use builds its own list, which Call can then move away.
struct BadCall {
    const char* what;
    DISPID id;
    std::function<std::vector<CVariant>()> args;
    HRESULT expected;
    UINT argErr; // rgvarg index, or ~0u when not set
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const BadCall& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DispatchTest.
class DispatchErrors : public DispatchTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(DispatchErrors, AreReportedWithoutCallingTheMethod)
{
    // ~0u stands for "not written", so the cases that name no argument can check that the index
    // was left alone.
    UINT argErr = ~0u;
    CVariant r;
    EXPECT_EQ(Call(GetParam().id, GetParam().args(), &r, &argErr), GetParam().expected);
    EXPECT_EQ(argErr, GetParam().argErr);
    EXPECT_EQ(obj->calls, 0);
    EXPECT_EQ(r.vt(), VT_EMPTY);
}

// Argument errors give the reversed rgvarg index: of three arguments the first is 2 and the last
// is 0. Errors in the id or in the number of arguments concern no single argument and leave the
// index unset. 40000 has an accepted type but lies above the short's limit of 32767, hence
// overflow and not a type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchErrors,
    ::testing::Values(
        BadCall{"unknown id", 77, [] { return std::vector<CVariant>{}; }, DISP_E_MEMBERNOTFOUND, ~0u},
        BadCall{"too few", 1, [] { return std::vector<CVariant>{CVariant::I2(1)}; }, DISP_E_BADPARAMCOUNT, ~0u},
        BadCall{"too many", 5, [] { return std::vector<CVariant>{CVariant::I2(1)}; }, DISP_E_BADPARAMCOUNT, ~0u},
        BadCall{"bstr for short", 1,
                [] { return std::vector<CVariant>{CVariant::Bstr("1"), CVariant::I4(1), CVariant::Bstr("")}; },
                DISP_E_TYPEMISMATCH, 2},
        BadCall{"bool for bstr", 1,
                [] { return std::vector<CVariant>{CVariant::I2(1), CVariant::I4(1), CVariant::Bool(true)}; },
                DISP_E_TYPEMISMATCH, 0},
        BadCall{"long out of short range", 1,
                [] { return std::vector<CVariant>{CVariant::I4(40000), CVariant::I4(1), CVariant::Bstr("")}; },
                DISP_E_OVERFLOW, 2},
        BadCall{"value for out pointer", 2,
                [] { return std::vector<CVariant>{CVariant::I2(1), CVariant::I4(1), CVariant::I2(1)}; },
                DISP_E_TYPEMISMATCH, 1},
        BadCall{"missing argument", 1,
                [] { return std::vector<CVariant>{CVariant::I2(1), CVariant::Missing(), CVariant::Bstr("")}; },
                DISP_E_PARAMNOTOPTIONAL, 1},
        BadCall{"empty for date", 4,
                [] { return std::vector<CVariant>{CVariant::Bstr(""), CVariant(), CVariant::Unknown(nullptr)}; },
                DISP_E_TYPEMISMATCH, 1}),
    [](const auto& info) {
        // GoogleTest does not accept spaces in test names, so "bstr for short" becomes
        // "bstr_for_short". Two cases whose names differ only in punctuation would collide.
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

TEST_F(DispatchTest, PropertyAccessAndNamedArgumentsAreRefused)
{
    CDispParams none({});
    // The description holds methods only, so a pure property read finds no member. With
    // DISPATCH_METHOD also set, the next call goes through as a method call, and the exception
    // from the body proves that it ran.
    EXPECT_EQ(obj->Invoke(5, DISPATCH_PROPERTYGET, none.get(), nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(obj->Invoke(5, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none.get(), nullptr, nullptr, nullptr),
              DISP_E_EXCEPTION);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I2;
    DISPID named = 0;
    // One argument, and that one is named. Method 5 takes no arguments at all, so the expected
    // code also shows that named arguments are refused before the count is checked.
    DISPPARAMS p{&arg, &named, 1, 1};
    EXPECT_EQ(obj->Invoke(5, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), DISP_E_NONAMEDARGS);
}

TEST_F(DispatchTest, ExceptionsAndWrongResultsDoNotEscape)
{
    EXCEPINFO ex;
    EXPECT_EQ(Call(5, {}, nullptr, nullptr, &ex), DISP_E_EXCEPTION);
    EXPECT_EQ(ex.description, "broken");
    // The source is built from the interface name and the method name, joined by a dot.
    EXPECT_EQ(ex.source, "_DTest.Throws");
    CVariant r;
    // The body returned success with a VT_I4 where VT_BOOL is described. The caller gets an error
    // and an empty result, not a value of the wrong type.
    EXPECT_EQ(Call(6, {}, &r), E_UNEXPECTED);
    EXPECT_EQ(r.vt(), VT_EMPTY);
    EXPECT_EQ(Call(-552, {}, &r), E_NOTIMPL);
}

TEST_F(DispatchTest, NamesMapToIdsAndPositions)
{
    // The first name is the method and the others are its parameters, matched without regard to
    // case. The method gives its id, 2, and the parameters give their declared positions, so the
    // second 2 is a position and not an id.
    const char* names[] = {"getpair", "PNSECOND", "nIndex"};
    DISPID ids[3];
    ASSERT_EQ(obj->GetIDsOfNames(names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 0);

    // One unknown name fails the whole call, but every slot is still filled: the known name with
    // its id, the unknown one with DISPID_UNKNOWN.
    const char* partly[] = {"Combine", "nothing"};
    EXPECT_EQ(obj->GetIDsOfNames(partly, 2, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    const char* unknown[] = {"Nonsense"};
    EXPECT_EQ(obj->GetIDsOfNames(unknown, 1, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST_F(DispatchTest, AnswersItsDispatchInterfaceId)
{
    CComPtr<IDispatch> d;
    // Asking for the described interface's own id gives the plain IDispatch pointer, because a
    // dispatch interface adds no functions of its own.
    EXPECT_EQ(obj->QueryInterface(TestInterface().iid, d.PutVoid()), S_OK);
    EXPECT_EQ(d.get(), static_cast<IDispatch*>(obj.get()));
}

// ---- Event sinks --------------------------------------------------------------------

// A host-side sink that records every event as "id:arg,arg".
class RecordingSink : public CUnknownImpl<IDispatch> {
public:
    std::vector<std::string> events;
    // Runs inside Invoke after the event has been recorded, so a test can change the connections
    // while the event is still being delivered.
    std::function<void()> onEvent;
    // Makes the sink overwrite its arguments, to show whether sinks or the caller share them.
    bool scribble = false;

    HRESULT GetIDsOfNames(const char* const*, UINT, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override
    {
        std::string e = std::to_string(id) + ":";
        // The arguments are stored last first, so walking down from the end records them in
        // declaration order. The comma is left out after index 0, which is the last declared
        // argument.
        for (UINT i = p->cArgs; i-- > 0;) {
            const VARIANT& v = p->rgvarg[i];
            e += v.vt == VT_I2 ? std::to_string(v.iVal) : v.vt == VT_BSTR ? (v.bstrVal ? std::string(BstrView(v.bstrVal)) : "null") : "?";
            if (i != 0)
                e += ",";
        }
        events.push_back(e);
        if (onEvent)
            onEvent();
        if (scribble) {
            // A handler that writes over its arguments sees only its own copy.
            for (UINT i = 0; i < p->cArgs; ++i) {
                // Clearing first frees a string the argument may hold; overwriting the type alone
                // would lose the pointer.
                VariantClear(&p->rgvarg[i]);
                p->rgvarg[i].vt = VT_I2;
                p->rgvarg[i].iVal = -1;
            }
        }
        return S_OK;
    }
};

constexpr IID kSourceIid{0x33333333, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// Like a control: a dispatch object that is also the container of its events.
class EventSource : public CDispatchImpl<IConnectionPointContainer> {
public:
    EventSource() : CDispatchImpl(TestInterface()) {}
    // The connection point is a member and shares the source's lifetime. It is given the source's
    // IUnknown, so a reference held on the point can keep the whole object alive.
    CConnectionPoint events{*GetUnknown(), kSourceIid};

    HRESULT OnInvoke(const FuncDesc&, const CDispArgs&, CVariant&) override { return E_NOTIMPL; }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        // The checks run in order: a null output is refused, the output is cleared, and only then
        // is the id compared. A caller that gets CONNECT_E_NOCONNECTION therefore holds a null
        // pointer.
        if (ppCP == nullptr)
            return E_POINTER;
        *ppCP = nullptr;
        if (riid != kSourceIid)
            return CONNECT_E_NOCONNECTION;
        // The caller receives a reference it must release, as with any interface returned through
        // an out parameter.
        events.AddRef();
        *ppCP = &events;
        return S_OK;
    }
};

struct EventTest : ::testing::Test {
    CComPtr<EventSource> source = MakeComObject<EventSource>();
    CComPtr<RecordingSink> a = MakeComObject<RecordingSink>();
    CComPtr<RecordingSink> b = MakeComObject<RecordingSink>();

    // Takes the path a host takes: ask the object for its container interface, then ask that for
    // the point by the event interface's id. Put receives the reference, so returning cp passes it
    // on without a leak.
    CComPtr<IConnectionPoint> Point()
    {
        CComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(source.QueryInterface(container), S_OK);
        CComPtr<IConnectionPoint> cp;
        EXPECT_EQ(container->FindConnectionPoint(kSourceIid, cp.Put()), S_OK);
        return cp;
    }
    // Release reports the count that remains, so an AddRef and Release pair reads it without
    // changing it. The number is only meaningful while no other thread holds or drops references.
    static ULONG Refs(IUnknown* p)
    {
        p->AddRef();
        return p->Release();
    }
};

TEST_F(EventTest, EverySinkGetsTheEventInOrderUntilUnadvised)
{
    CComPtr<IConnectionPoint> cp = Point();
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(cp->Advise(a.get(), &ca), S_OK);
    ASSERT_EQ(cp->Advise(b.get(), &cb), S_OK);
    EXPECT_NE(ca, 0u);
    EXPECT_NE(ca, cb);

    // Arguments are given in declaration order, as for a method call. The absent string must reach
    // the sink as a null BSTR and not as an empty one.
    EXPECT_EQ(source->events.FireEvent(1, {CVariant::Bstr("S1"), CVariant::I2(11), CVariant::Bstr(std::nullopt)}),
              S_OK);
    EXPECT_EQ(a->events, std::vector<std::string>{"1:S1,11,null"});
    EXPECT_EQ(b->events, std::vector<std::string>{"1:S1,11,null"});

    EXPECT_EQ(cp->Unadvise(ca), S_OK);
    // A cookie is used up by its first Unadvise; a second one finds no connection.
    EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
    source->events.FireEvent(2, {});
    EXPECT_EQ(a->events.size(), 1u);
    EXPECT_EQ(b->events.back(), "2:");
}

TEST_F(EventTest, ASinkThatWritesOverItsArgumentsChangesNothingForTheNextOrTheCaller)
{
    CComPtr<IConnectionPoint> cp = Point();
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(cp->Advise(a.get(), &ca), S_OK);
    ASSERT_EQ(cp->Advise(b.get(), &cb), S_OK);
    a->scribble = true;
    b->scribble = true;
    // The vector is const and is used again after firing. The sink overwrites what it receives, so
    // its arguments must be copies of these.
    const std::vector<CVariant> kept{CVariant::Bstr("kept"), CVariant::I2(7)};
    EXPECT_EQ(source->events.FireEvent(4, kept), S_OK);      // the caller's own vector
    EXPECT_EQ(source->events.FireEvent(5, {CVariant::Bstr("own"), CVariant::I2(8)}), S_OK);  // the event's
    // The extra parentheses keep the macro from splitting the braced list at its comma. The second
    // sink must still see "own" although the first has already overwritten its arguments.
    EXPECT_EQ(a->events, (std::vector<std::string>{"4:kept,7", "5:own,8"}));
    EXPECT_EQ(b->events, (std::vector<std::string>{"4:kept,7", "5:own,8"}));
    ASSERT_EQ(kept[0].get().vt, VT_BSTR);
    EXPECT_EQ(BstrView(kept[0].get().bstrVal), "kept");
    EXPECT_EQ(kept[1].get().iVal, 7);
}

TEST_F(EventTest, ConnectionHoldsOneSinkReference)
{
    CComPtr<IConnectionPoint> cp = Point();
    CComPtr<TestDispatch> described = MakeComObject<TestDispatch>();
    // Both kinds of sink are tried, one that implements IDispatch by hand and one built on a
    // description. If the connection treats them differently, it must still hold one reference to
    // each.
    for (IDispatch* sink : {static_cast<IDispatch*>(a.get()), static_cast<IDispatch*>(described.get())}) {
        ULONG before = Refs(sink);
        DWORD cookie = 0;
        ASSERT_EQ(cp->Advise(sink, &cookie), S_OK);
        EXPECT_EQ(Refs(sink), before + 1);
        cp->Unadvise(cookie);
        EXPECT_EQ(Refs(sink), before);
    }
}

TEST_F(EventTest, HandlerMayDisconnectItselfOrOthers)
{
    CComPtr<IConnectionPoint> cp = Point();
    DWORD ca = 0, cb = 0;
    cp->Advise(a.get(), &ca);
    cp->Advise(b.get(), &cb);
    // The first sink removes both connections while the event is still going round, so delivery
    // has to cope with the list changing beneath it and must check that a sink is still connected
    // before calling it.
    a->onEvent = [&] {
        cp->Unadvise(ca);
        cp->Unadvise(cb);
    };
    source->events.FireEvent(3, {});
    EXPECT_EQ(a->events.size(), 1u);
    EXPECT_TRUE(b->events.empty()); // gone before its turn
    EXPECT_EQ(source->events.ConnectionCount(), 0u);
}

// A sink that follows a description: it writes down what its methods were called
// with, and what they answered.
class DescribedSink : public TestDispatch {
public:
    std::vector<std::string> log;

protected:
    HRESULT OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant& result) override
    {
        std::string e = std::to_string(func.id) + ":";
        // Only method 1 has its arguments written down; the other entries hold just the id and the
        // answer.
        if (func.id == 1)
            e += std::to_string(args.Short(0)) + "," + std::to_string(args.Long(1)) + "," +
                 (args.Bstr(2) ? std::string(args.Text(2)) : "null");
        // If the body throws, the line below is skipped and nothing is logged. A body with the
        // wrong result type does get logged, as "6:=0", because the type is only checked after it
        // returns.
        const HRESULT hr = TestDispatch::OnInvoke(func, args, result);
        log.push_back(e + "=" + std::to_string(hr));
        return hr;
    }
};

struct SinkCall {
    const char* what;
    DISPID id;
    // Builds a fresh list on each call, because one test uses the arguments three times and hands
    // them over each time.
    std::function<std::vector<CVariant>()> args;
};

void PrintTo(const SinkCall& c, std::ostream* os) { *os << c.what; }

class DescribedSinkEvents : public EventTest, public ::testing::WithParamInterface<SinkCall> {};

// Whether an event reaches a described sink directly or through its Invoke, the sink
// runs and answers the same as when the caller invokes it.
TEST_P(DescribedSinkEvents, AnswerAsTheirInvokeDoes)
{
    const SinkCall& c = GetParam();
    CComPtr<DescribedSink> direct = MakeComObject<DescribedSink>();
    // The plain invocation is the reference: its return code and its log are what both firings
    // below are compared with.
    const HRESULT invoked = InvokeMethod(direct.get(), c.id, c.args());

    CComPtr<DescribedSink> first = MakeComObject<DescribedSink>();
    // Two sinks are connected so that one is not last and one is, in case the last receiver is
    // handed the arguments differently.
    CComPtr<DescribedSink> last = MakeComObject<DescribedSink>();
    CComPtr<IConnectionPoint> cp = Point();
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(first.get()), &c1), S_OK);
    ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(last.get()), &c2), S_OK);

    EXPECT_EQ(source->events.FireEvent(c.id, c.args()), invoked) << c.what;
    std::vector<CVariant> args = c.args();
    std::vector<VARIANT> reversed;
    // FireEventInPlace takes raw variants in rgvarg order, last argument first. Detach hands each
    // value over without a copy, so from here the raw vector owns them.
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        reversed.push_back(it->Detach());
    EXPECT_EQ(source->events.FireEventInPlace(c.id, reversed.data(), static_cast<UINT>(reversed.size())), invoked)
        << c.what;
    // Firing in place leaves the arguments with the caller, and a plain VARIANT has no destructor,
    // so they are cleared by hand.
    for (VARIANT& v : reversed)
        VariantClear(&v);

    // Each sink has received two firings, so its log must be the reference log written twice. For
    // calls refused before the body, and for the body that throws, both logs are empty.
    std::vector<std::string> twice = direct->log;
    twice.insert(twice.end(), direct->log.begin(), direct->log.end());
    EXPECT_EQ(first->log, twice) << c.what;
    EXPECT_EQ(last->log, twice) << c.what;
    cp->Unadvise(c1);
    cp->Unadvise(c2);
}

// The cases cover both accepted and refused calls. A 4 passed as long fits the short and runs the
// method, while 70000 is above 32767 and must fail exactly as it does through InvokeMethod.
INSTANTIATE_TEST_SUITE_P(
    Calls, DescribedSinkEvents,
    ::testing::Values(
        SinkCall{"exact types", 1, [] { return std::vector<CVariant>{CVariant::I2(3), CVariant::I4(20), CVariant::Bstr("ab")}; }},
        SinkCall{"absent text", 1, [] { return std::vector<CVariant>{CVariant::I2(3), CVariant::I4(20), CVariant::Bstr(std::nullopt)}; }},
        SinkCall{"a long for the short", 1, [] { return std::vector<CVariant>{CVariant::I4(4), CVariant::I4(20), CVariant::Bstr("ab")}; }},
        SinkCall{"a long out of a short's range", 1, [] { return std::vector<CVariant>{CVariant::I4(70000), CVariant::I4(1), CVariant::Bstr("ab")}; }},
        SinkCall{"a string by reference", 1, [] {
            // The variant stores the address of this variable, so it is static: a local would be
            // gone once the lambda returned.
            static BSTR text = SysAllocString("ref");
            return std::vector<CVariant>{CVariant::I2(1), CVariant::I4(2), CVariant::BstrRef(&text)};
        }},
        SinkCall{"one argument too few", 1, [] { return std::vector<CVariant>{CVariant::I2(3), CVariant::I4(20)}; }},
        SinkCall{"a missing argument", 1, [] { return std::vector<CVariant>{CVariant::I2(3), CVariant::I4(20), CVariant::Missing()}; }},
        SinkCall{"a body that throws", 5, [] { return std::vector<CVariant>{}; }},
        SinkCall{"a body with the wrong result type", 6, [] { return std::vector<CVariant>{}; }},
        SinkCall{"an unknown id", 77, [] { return std::vector<CVariant>{}; }},
        SinkCall{"a negative id", -552, [] { return std::vector<CVariant>{}; }}),
    [](const ::testing::TestParamInfo<SinkCall>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(EventTest, RefusesSinksWithoutDispatch)
{
    CComPtr<IConnectionPoint> cp = Point();
    std::atomic<int> destroyed{0};
    CComPtr<FooBar> notASink = MakeComObject<FooBar>(&destroyed);
    // Starting at 5 shows that a refused Advise sets the cookie to 0, so the caller does not keep
    // a number that looks like a connection.
    DWORD cookie = 5;
    // The object is valid but has no IDispatch, which gives CONNECT_E_CANNOTCONNECT; a null sink
    // gives E_POINTER instead.
    EXPECT_EQ(cp->Advise(static_cast<IFoo*>(notASink.get()), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(cp->Advise(nullptr, &cookie), E_POINTER);
    IID iid{};
    cp->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, kSourceIid);
}

TEST_F(EventTest, SourceAnswersDispatchAndContainerWithOneIdentity)
{
    CComPtr<IDispatch> d;
    CComPtr<IConnectionPointContainer> c;
    ASSERT_EQ(source.QueryInterface(d), S_OK);
    ASSERT_EQ(d.QueryInterface(c), S_OK);
    CComPtr<IUnknown> u1, u2;
    d->QueryInterface(IID_IUnknown, u1.PutVoid());
    c->QueryInterface(IID_IUnknown, u2.PutVoid());
    // The two interfaces come from different bases of the source, yet both must lead to the same
    // IUnknown address.
    EXPECT_EQ(u1.get(), u2.get());
    EXPECT_EQ(InvokeMethod(d.get(), 5, {}), E_NOTIMPL);
    CComPtr<IConnectionPoint> none;
    EXPECT_EQ(c->FindConnectionPoint(IID_IDispatch, none.Put()), CONNECT_E_NOCONNECTION);
}

TEST_F(EventTest, HeldConnectionPointKeepsTheSourceAlive)
{
    CComPtr<IConnectionPoint> cp = Point();
    ULONG before = Refs(static_cast<IDispatch*>(source.get()));
    CComPtr<IConnectionPoint> again = Point();
    // The second pointer to the point adds one reference to the source itself, so a host that
    // keeps only the point still keeps the source alive.
    EXPECT_EQ(Refs(static_cast<IDispatch*>(source.get())), before + 1);
}

TEST_F(EventTest, AdviseAndFireFromSeveralThreads)
{
    CComPtr<IConnectionPoint> cp = Point();
    std::atomic<bool> stop{false};
    // Sinks change on one thread while another fires; each sink records on the
    // firing thread only, so no event list is shared.
    std::thread changer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The sink is created and dropped within one pass. If the other thread is firing to it
            // just as Unadvise runs, the delivery has to hold a reference of its own until the
            // call ends.
            CComPtr<RecordingSink> s = MakeComObject<RecordingSink>();
            DWORD c = 0;
            cp->Advise(s.get(), &c);
            cp->Unadvise(c);
        }
        stop = true;
    });
    // The do-while fires at least once, even if the other thread has already finished.
    do
        source->events.FireEvent(1, {CVariant::I2(1)});
    while (!stop);
    changer.join();
    // Every Advise on the other thread had its Unadvise, so a remaining connection would mean that
    // a change to the list was lost.
    EXPECT_EQ(source->events.ConnectionCount(), 0u);
}

// ---- Factories, exports and the registration store ---------------------------------

// A temporary XDG_CONFIG_HOME for one test; the real profile is never touched.
class TempConfigHome {
public:
    TempConfigHome()
    {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vexlo-com-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            m_old = old;
        ::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    }
    ~TempConfigHome()
    {
        // An empty optional means the variable was not set at all. Setting it to "" instead of
        // removing it would leave a different environment for later tests.
        if (m_old)
            ::setenv("XDG_CONFIG_HOME", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        // The error_code form does not throw on a file system error, which matters in a
        // destructor.
        fs::remove_all(m_dir, ec);
    }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
    std::optional<std::string> m_old;
};

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened
    // gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr CLSID kTestClsid{0x44444444, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CLSID kTestPageClsid{0x44444444, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr GUID kTestLibid{0x55555555, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// While set, TestFactory::UpdateRegistry fails in both directions. It is global because the module
// calls the factory itself, so a test that sets it must also clear it.
std::atomic<bool> g_failRegistration{false};

class TestFactory : public CClassFactory {
public:
    TestFactory() : CClassFactory(kTestClsid, "VEXLO.TestCtrl.1") {}

    // The module calls this for both registering and unregistering. FALSE is what turns into
    // SELFREG_E_CLASS at the export.
    BOOL UpdateRegistry(BOOL bRegister) override
    {
        if (g_failRegistration)
            return FALSE;
        if (!bRegister)
            return AfxOleUnregisterClass(GetClassID(), GetProgID());
        // The five flags combine to 0x20491, which the registration test expects to find in the
        // store as decimal text, 132241.
        return AfxOleRegisterControlClass({GetClassID(), GetProgID(), "Test Control", 1, "Apartment",
                                           OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INVISIBLEATRUNTIME |
                                               OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                                               OLEMISC_RECOMPOSEONRESIZE,
                                           kTestLibid, 1, 0});
    }

protected:
    CComPtr<IUnknown> OnCreateObject() override
    {
        CComPtr<TestDispatch> obj = MakeComObject<TestDispatch>();
        return CComPtr<IUnknown>(static_cast<IDispatch*>(obj.get()));
    }
};

class TestPageFactory : public CClassFactory {
public:
    TestPageFactory() : CClassFactory(kTestPageClsid, "VEXLO.TestPage.1") {}
    BOOL UpdateRegistry(BOOL bRegister) override
    {
        return bRegister ? AfxOleRegisterPropertyPageClass(GetClassID(), "Test Page")
                         : AfxOleUnregisterClass(GetClassID(), {});
    }

protected:
    // A null object stands for a failed creation, which CoCreateInstance must report as
    // E_OUTOFMEMORY.
    CComPtr<IUnknown> OnCreateObject() override { return nullptr; }
};

// Constructing these globals is all it takes for DllGetClassObject and DllRegisterServer to find
// them; no test hands them over.
TestFactory g_testFactory;
TestPageFactory g_testPageFactory;

const TypeLibDesc& TestLibrary()
{
    // The library keeps the address of the interface description, and the module is given the
    // address of this object. Both are function statics, so neither can go away while still in
    // use.
    static const TypeLibDesc lib{"TESTLib", kTestLibid, 1, 0, 0x409, "Test library", {&TestInterface()}, {}};
    return lib;
}

TEST(Module, HandsOutFactoriesAndCreatesObjects)
{
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(kTestClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    CComPtr<IDispatch> obj;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, obj.PutVoid()), S_OK);
    ASSERT_TRUE(obj);
    const char* name[] = {"Combine"};
    DISPID id = 0;
    EXPECT_EQ(obj->GetIDsOfNames(name, 1, &id), S_OK);
    EXPECT_EQ(id, 1);

    // Any non-null outer object will do here: the factory does not support aggregation and must
    // refuse it, leaving the output null.
    CComPtr<IUnknown> outer(obj.get());
    CComPtr<IDispatch> aggregated;
    EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IDispatch, aggregated.PutVoid()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(aggregated, nullptr);
    CComPtr<IClassFactory> wrongIid;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, wrongIid.PutVoid()), E_NOINTERFACE);
    CComPtr<IDispatch> page;
    EXPECT_EQ(CoCreateInstance(kTestPageClsid, nullptr, IID_IDispatch, page.PutVoid()), E_OUTOFMEMORY);

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(GUID_NULL, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    // The same unknown class gives a different code on each route: the module's export says the
    // class is not available, the creation call says it is not registered.
    EXPECT_EQ(CoCreateInstance(GUID_NULL, nullptr, IID_IUnknown, &none), REGDB_E_CLASSNOTREG);
}

TEST(Module, CanUnloadOnlyWithoutObjectsAndLocks)
{
    // This relies on earlier tests having released all their objects. It also shows that the two
    // global factories do not count as objects in use.
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    {
        CComPtr<IDispatch> obj;
        ASSERT_EQ(CoCreateInstance(kTestClsid, nullptr, IID_IDispatch, obj.PutVoid()), S_OK);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    // A lock alone must keep the module loaded, even with no object alive, until the matching
    // LockServer(FALSE).
    g_testFactory.LockServer(TRUE);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    g_testFactory.LockServer(FALSE);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Registration, WithoutTypeLibraryFailsWithTypeLibCode)
{
    TempConfigHome home;
    SetModuleTypeLibrary(nullptr);
    EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(DllUnregisterServer(), SELFREG_E_TYPELIB);
}

TEST(Registration, RegisterThenUnregisterLeavesNothingBehind)
{
    TempConfigHome home;
    SetModuleTypeLibrary(&TestLibrary());
    ASSERT_EQ(DllRegisterServer(), S_OK);

    const std::string clsid = GuidToString(kTestClsid);
    EXPECT_EQ(RegQueryValue("CLSID\\" + clsid), "Test Control");
    EXPECT_EQ(RegQueryValue("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(RegQueryValue("CLSID\\" + clsid + "\\MiscStatus\\1"), std::to_string(0x20491));
    EXPECT_EQ(RegQueryValue("CLSID\\" + clsid + "\\TypeLib"), GuidToString(kTestLibid));
    EXPECT_TRUE(RegKeyExists("CLSID\\" + clsid + "\\Control"));
    EXPECT_EQ(RegQueryValue("CLSID\\" + GuidToString(kTestPageClsid)), "Test Page");
    // The property page is registered without a threading model, so the query must find no value
    // at all.
    EXPECT_FALSE(RegQueryValue("CLSID\\" + GuidToString(kTestPageClsid) + "\\InprocServer32", "ThreadingModel"));
    // The version is the last part of the key, major.minor, so several versions of one library can
    // stand side by side.
    EXPECT_EQ(RegQueryValue("TypeLib\\" + GuidToString(kTestLibid) + "\\1.0"), "Test library");
    EXPECT_EQ(RegQueryValue("Interface\\" + GuidToString(TestInterface().iid)), "_DTest");
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID("VEXLO.TestCtrl.1", &found), S_OK);
    EXPECT_EQ(found, kTestClsid);
    // Masking with perms::all drops the special mode bits. What remains must be read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ(fs::status(RegistrationStorePath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(DllRegisterServer(), S_OK); // again: the same entries, not twice

    ASSERT_EQ(DllUnregisterServer(), S_OK);
    // Removing the last entries removes the file too, not just its contents.
    EXPECT_FALSE(fs::exists(RegistrationStorePath()));
    EXPECT_EQ(CLSIDFromProgID("VEXLO.TestCtrl.1", &found), CO_E_CLASSSTRING);
    // found still held the class id from the earlier lookup, so this shows that a failed lookup
    // clears it.
    EXPECT_EQ(found, GUID_NULL);
    // The library pointer is state shared by the whole module, so each test that sets it puts it
    // back to null.
    SetModuleTypeLibrary(nullptr);
}

TEST(Registration, KeepsWhatOthersRegistered)
{
    TempConfigHome home;
    // Opening an output stream does not create missing folders, so the store's folder has to exist
    // before the file is written.
    fs::create_directories(home.dir() + "/QMX");
    // The text holds a comment, another class, and version 2.0 of the very library that the test
    // registers as 1.0. Unregistering must remove its own version only and write the comment back
    // unchanged.
    const std::string foreign = "; other module\n[CLSID\\{01234567-0000-0000-0000-000000000000}]\n@=Other\n"
                                "[TypeLib\\" + GuidToString(kTestLibid) + "\\2.0]\n@=Newer version\n";
    { std::ofstream(RegistrationStorePath()) << foreign; }
    SetModuleTypeLibrary(&TestLibrary());
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(ReadFile(RegistrationStorePath()), foreign);  // byte for byte
    SetModuleTypeLibrary(nullptr);
}

TEST(Registration, FailingClassGivesClassCode)
{
    TempConfigHome home;
    SetModuleTypeLibrary(&TestLibrary());
    g_failRegistration = true;
    // The checks up to the reset are EXPECT and not ASSERT: a failed ASSERT would leave the test
    // at once, with the failure flag still set for the tests after it.
    EXPECT_EQ(DllRegisterServer(), SELFREG_E_CLASS);
    EXPECT_EQ(DllUnregisterServer(), SELFREG_E_CLASS);
    g_failRegistration = false;
    SetModuleTypeLibrary(nullptr);
}

TEST(Registration, UnwritableStoreFailsWithTypeLibCode)
{
    TempConfigHome home;
    // A folder where the store file should be: it cannot be read nor replaced.
    fs::create_directories(RegistrationStorePath());
    SetModuleTypeLibrary(&TestLibrary());
    // Neither the library nor the classes can be stored here, and the code for the library is the
    // one reported.
    EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
    SetModuleTypeLibrary(nullptr);
}

} // namespace
