/*
 * Checks that unpickle builds a table of values from pickle bytes without running any call it
 * meets, and that a cycle becomes an index rather than a copy. It also checks that bad input gives
 * an error text with the byte offset where reading stopped, and that PickleLimits caps stack depth
 * and memo size. A last test checks that ZipArchive::open rejects buffers whose central directory
 * cannot be found or does not fit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "weights/readers/pickle_reader.hpp"
#include "weights/readers/zip_archive.hpp"

namespace tessalin {
namespace {

using namespace std::string_literals;

// A view of the string's own bytes, so the string must outlive the span.
std::span<const std::byte> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

TEST(PickleReader, ReadsNestedContainersWithoutCallingAnything) {
    // {'a': [1, -2, 3.5], 'b': (b'xy', None, True), 'c': os.system('...')} in protocol 2.
    const std::string pickle =
        "\x80\x02" "}" "q\x00" "(" "X\x01\x00\x00\x00" "a" "q\x01" "]" "q\x02" "(" "K\x01" "J\xfe\xff\xff\xff"
        "G@\x0c\x00\x00\x00\x00\x00\x00" "e" "X\x01\x00\x00\x00" "b" "C\x02" "xy" "N" "\x88" "\x87"
        "X\x01\x00\x00\x00" "c" "c" "os\nsystem\n" "X\x02\x00\x00\x00" "rm" "\x85" "R" "u" "."s;
    auto data = unpickle(as_bytes(pickle));
    ASSERT_TRUE(data.has_value()) << data.error();
    // Values live in one table reached through at(); root and items hold indices into it.
    const PickleValue& root = data->at(data->root);
    ASSERT_EQ(root.kind, PickleValue::Kind::Dict);
    // Dict items alternate key and value, so three entries give six indices and items[1] is the
    // value stored under 'a'.
    ASSERT_EQ(root.items.size(), 6u);
    const PickleValue& list = data->at(root.items[1]);
    ASSERT_EQ(list.kind, PickleValue::Kind::List);
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_EQ(data->at(list.items[1]).integer, -2);
    EXPECT_EQ(data->at(list.items[2]).real, 3.5);
    const PickleValue& tuple = data->at(root.items[3]);
    ASSERT_EQ(tuple.kind, PickleValue::Kind::Tuple);
    EXPECT_EQ(data->at(tuple.items[0]).text, "xy");
    // The reduce on os.system is kept as a value naming the callable instead of being run.
    const PickleValue& call = data->at(root.items[5]);
    EXPECT_EQ(call.kind, PickleValue::Kind::Opaque);
    EXPECT_EQ(call.text, "os.system");
}

TEST(PickleReader, SelfReferenceDoesNotLoopOrLeak) {
    // l = []; l.append(l)
    const std::string pickle = "\x80\x02" "]" "q\x00" "h\x00" "a."s;
    auto data = unpickle(as_bytes(pickle));
    ASSERT_TRUE(data.has_value()) << data.error();
    const PickleValue& list = data->at(data->root);
    ASSERT_EQ(list.items.size(), 1u);
    // The cycle is stored as the list's own index, so nothing is copied or followed again.
    EXPECT_EQ(list.items[0], data->root);
}

TEST(PickleReader, MalformedInputIsAnErrorNamingTheFault) {
    // Offsets point where the failing opcode starts or where input ran out. In "\x80\x02." the
    // STOP at byte 2 finds an empty stack, and the X at byte 2 asks for 65535 text bytes when only
    // three remain.
    const std::pair<std::string, std::string> cases[] = {
        {"", "pickle ends without STOP at byte 0 of data.pkl"},
        {"\x80\x02"s, "pickle ends without STOP at byte 2 of data.pkl"},
        {"\x80\x06."s, "unsupported pickle protocol 6 at byte 0 of data.pkl"},
        {"\x80\x02."s, "pickle stack underflow at byte 2 of data.pkl"},
        {"\x80\x02h\x05."s, "pickle memo has no entry 5 at byte 2 of data.pkl"},
        {"\x80\x02X\xff\xff\x00\x00" "ab."s, "pickle ends inside a text at byte 2 of data.pkl"},
        {"\x80\x02K\x01K\x01K\x02s."s, "pickle sets items on a value that is not a dict at byte 8 of data.pkl"},
        {"\x80\x02(K\x01t\x85" "a."s, "pickle stack underflow at byte 7 of data.pkl"},
        {"\x80\x02\x97."s, "unsupported pickle opcode 0x97 at byte 2 of data.pkl"},
        {"\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\nK\x01\x85" "R."s,
         "too few arguments to torch._utils._rebuild_tensor_v2 at byte 38 of data.pkl"},
        {"\x80\x02(X\x07\x00\x00\x00storageK\x01tQ."s, "unsupported persistent id at byte 18 of data.pkl"},
    };
    for (const auto& [pickle, message] : cases) {
        auto data = unpickle(as_bytes(pickle));
        ASSERT_FALSE(data.has_value()) << message;
        EXPECT_EQ(data.error(), message);
    }
}

TEST(PickleReader, LimitsBoundStackAndMemo) {
    PickleLimits limits;
    limits.max_stack = 4;
    limits.max_memo = 2;
    // The fifth N sits at byte 6 and would make the stack five deep, one more than max_stack.
    auto deep = unpickle(as_bytes("\x80\x02NNNNN."s), limits);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "pickle stack too deep at byte 6 of data.pkl");
    // Memo puts start at bytes 3, 5 and 7; the third would be a third entry, past max_memo of 2.
    auto memo = unpickle(as_bytes("\x80\x02Nq\x00q\x01q\x02."s), limits);
    ASSERT_FALSE(memo.has_value());
    EXPECT_EQ(memo.error(), "pickle memo too large at byte 7 of data.pkl");
}

TEST(ZipArchive, RejectsDirectoriesThatDoNotFitTheFile) {
    // An end-of-directory record whose directory starts past the end of the file.
    std::string eocd = "PK\x05\x06"s + std::string(8, '\0') + "\x2e\x00\x00\x00"s + "\x10\x00\x00\x00"s + "\0\0"s;
    // The record is 22 bytes long but claims a 0x2e-byte directory at offset 0x10, which would end
    // at byte 62.
    auto archive = ZipArchive::open(as_bytes(eocd));
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error(), "zip archive: central directory lies outside the file");
    // Sixty-four filler bytes carry no end-of-directory signature anywhere.
    auto none = ZipArchive::open(as_bytes(std::string(64, 'x')));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "not a zip archive: no end of central directory");
}

}  // namespace
}  // namespace tessalin
