/*
 * Interprets a pickle byte stream into an arena of PickleValue records, reading one opcode at a
 * time and never running any code. run fetches each opcode and hands it to step, which reads
 * operands through take_uint, take_bytes and take_line and builds values through make and push.
 * MARK opcodes split the stack into frames, and pop and top never reach below the newest one.
 * REDUCE-style opcodes go through call, which recognises the dict, tensor and parameter
 * rebuilders, and persistent ids go through persistent_load to become storages. Sizes are checked
 * against PickleLimits, and the first failure ends the run with a text naming the opcode's byte
 * offset.
 */
#include "weights/readers/pickle_reader.hpp"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tessalin {

namespace {

using Kind = PickleValue::Kind;

// One Unpickler serves one run: its position, arena, stack, marks and memo are never reset, so run
// is meant to be called once per instance.
class Unpickler {
public:
    // Both the byte span and the limits are held as views, so they must outlive the run.
    Unpickler(std::span<const std::byte> bytes, const PickleLimits& limits) : bytes_(bytes), limits_(limits) {}

    std::expected<UnpickledData, std::string> run();

private:
    using Status = std::expected<void, std::string>;

    // Every error goes through here, so each names op_at_, the start of the opcode being run,
    // rather than at_, which may already be past its operands.
    std::unexpected<std::string> fail(std::string what) const {
        return std::unexpected(std::move(what) + " at byte " + std::to_string(op_at_) + " of data.pkl");
    }

    // ---- input ----
    std::expected<std::uint64_t, std::string> take_uint(int width) {
        // The bounds check comes first, so a truncated operand fails instead of reading past the
        // span.
        if (bytes_.size() - at_ < static_cast<std::size_t>(width)) return fail("pickle ends inside an opcode");
        std::uint64_t value = 0;
        // Operands are little-endian: the loop starts at the highest byte, so bytes 0x34 0x12 with
        // width 2 give 0x1234.
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | std::to_integer<std::uint64_t>(bytes_[at_ + static_cast<std::size_t>(i)]);
        at_ += static_cast<std::size_t>(width);
        return value;
    }
    std::expected<std::string_view, std::string> take_bytes(std::uint64_t length) {
        // The length is checked against max_text before the bounds, so a huge declared length
        // fails with the limit message; the returned view points into the input.
        if (length > limits_.max_text) return fail("pickle text of " + std::to_string(length) + " bytes is too long");
        if (bytes_.size() - at_ < length) return fail("pickle ends inside a text");
        std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return text;
    }
    std::expected<std::string_view, std::string> take_line() {
        const auto* begin = reinterpret_cast<const char*>(bytes_.data() + at_);
        const std::size_t left = bytes_.size() - at_;
        // A line ends at the next newline, which is consumed but left out of the view; with no
        // newline left, the pickle is truncated.
        const void* newline = std::memchr(begin, '\n', left);
        if (newline == nullptr) return fail("pickle ends inside a line");
        const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - begin);
        if (length > limits_.max_text) return fail("pickle line is too long");
        at_ += length + 1;
        return std::string_view(begin, length);
    }

    // ---- values and the stack ----
    std::expected<PickleId, std::string> make(PickleValue value) {
        // Values are never removed from the arena, so a PickleId stays valid for the whole run and
        // indexes straight into the returned UnpickledData.
        if (values_.size() >= limits_.max_values) return fail("pickle holds too many values");
        values_.push_back(std::move(value));
        return static_cast<PickleId>(values_.size() - 1);
    }
    Status push(PickleId id) {
        if (stack_.size() >= limits_.max_stack) return fail("pickle stack too deep");
        stack_.push_back(id);
        return {};
    }
    Status push_new(PickleValue value) {
        auto id = make(std::move(value));
        if (!id) return std::unexpected(id.error());
        return push(*id);
    }
    Status push_int(std::int64_t integer) {
        PickleValue value;
        value.kind = Kind::Int;
        value.integer = integer;
        return push_new(std::move(value));
    }
    Status push_text(std::string_view text) {
        PickleValue value;
        value.kind = Kind::String;
        value.text = std::string(text);
        return push_new(std::move(value));
    }
    std::expected<PickleId, std::string> pop() {
        // pop and top refuse to go below floor, the stack size at the newest mark, so an opcode
        // cannot consume items that belong to an enclosing frame.
        if (stack_.size() <= floor()) return fail("pickle stack underflow");
        PickleId id = stack_.back();
        stack_.pop_back();
        return id;
    }
    std::expected<PickleId, std::string> top() {
        if (stack_.size() <= floor()) return fail("pickle stack underflow");
        return stack_.back();
    }
    // With no mark, the whole stack is one frame that starts at 0.
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    // Pops everything above the newest mark, and the mark.
    std::expected<std::vector<PickleId>, std::string> pop_mark() {
        if (marks_.empty()) return fail("pickle has no mark to pop");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        // Items keep their stack order, oldest first, which is the order tuples, lists and dict
        // pairs take them in.
        std::vector<PickleId> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return items;
    }

    // Stores the top of the stack without popping it; rewriting an index that is already present
    // replaces its id and does not count against max_memo.
    Status memo_put(std::uint64_t index) {
        auto id = top();
        if (!id) return std::unexpected(id.error());
        auto found = memo_.find(index);
        if (found != memo_.end()) {
            found->second = *id;
            return {};
        }
        if (memo_.size() >= limits_.max_memo) return fail("pickle memo too large");
        memo_.emplace(index, *id);
        return {};
    }
    Status memo_get(std::uint64_t index) {
        auto found = memo_.find(index);
        if (found == memo_.end()) return fail("pickle memo has no entry " + std::to_string(index));
        return push(found->second);
    }

    Status make_sequence(Kind kind, std::vector<PickleId> items) {
        PickleValue value;
        value.kind = kind;
        value.items = std::move(items);
        return push_new(std::move(value));
    }

    Status op_global(std::string module, std::string_view name) {
        PickleValue value;
        value.kind = Kind::Global;
        value.text = std::move(module) + "." + std::string(name);
        return push_new(std::move(value));
    }

    Status append_items(PickleId target, const std::vector<PickleId>& items) {
        // The reference stays valid because nothing in this method adds to values_. Sets made by
        // EMPTY_SET are lists too, so ADDITEMS reaches them here.
        PickleValue& list = values_[target];
        if (list.kind != Kind::List) return fail("pickle appends to a value that is not a list");
        list.items.insert(list.items.end(), items.begin(), items.end());
        return {};
    }
    // Pairs are appended flat as key then value; a repeated key is kept twice and does not replace
    // the first.
    Status set_items(PickleId target, const std::vector<PickleId>& pairs) {
        if (pairs.size() % 2 != 0) return fail("pickle sets a key without a value");
        PickleValue& dict = values_[target];
        if (dict.kind != Kind::Dict) return fail("pickle sets items on a value that is not a dict");
        dict.items.insert(dict.items.end(), pairs.begin(), pairs.end());
        return {};
    }

    Status call(PickleId callable, PickleId args);
    Status rebuild_tensor(const std::vector<PickleId>& args, const std::string& name);
    Status persistent_load(PickleId pid);
    Status step(unsigned char op);

    // bytes_ is the whole pickle, at_ the read position and op_at_ the start of the current
    // opcode.
    std::span<const std::byte> bytes_;
    const PickleLimits& limits_;
    std::size_t at_ = 0;
    std::size_t op_at_ = 0;
    std::vector<PickleValue> values_;
    // stack_ holds ids into values_, marks_ the stack size at each open MARK, and memo_ maps memo
    // indices to ids.
    std::vector<PickleId> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, PickleId> memo_;
    // Set only by STOP, which ends run's loop.
    std::optional<PickleId> result_;
};

// Bools are refused here, even though they carry 0 or 1 in integer.
std::optional<std::uint64_t> non_negative(const PickleValue& value) {
    if (value.kind != Kind::Int || value.integer < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value.integer);
}


// Takes a tuple or a list; one negative or non-integer item rejects the whole list, e.g. (2, -1)
// gives nullopt.
std::optional<std::vector<std::uint64_t>> size_list(const std::vector<PickleValue>& values, const PickleValue& tuple) {
    if (tuple.kind != Kind::Tuple && tuple.kind != Kind::List) return std::nullopt;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(tuple.items.size());
    for (PickleId item : tuple.items) {
        auto size = non_negative(values[item]);
        if (!size) return std::nullopt;
        sizes.push_back(*size);
    }
    return sizes;
}

// Uses storage, offset, sizes and strides from the first four arguments and ignores any later
// ones; sizes and strides must have the same count.
Unpickler::Status Unpickler::rebuild_tensor(const std::vector<PickleId>& args, const std::string& name) {
    if (args.size() < 4) return fail("too few arguments to " + name);
    const PickleValue& storage = values_[args[0]];
    auto offset = non_negative(values_[args[1]]);
    auto sizes = size_list(values_, values_[args[2]]);
    auto strides = size_list(values_, values_[args[3]]);
    if (storage.kind != Kind::Storage || !offset || !sizes || !strides || sizes->size() != strides->size())
        return fail("invalid arguments to " + name);
    PickleValue tensor;
    tensor.kind = Kind::Tensor;
    // The storage id is kept in items so that the tensor's bytes can be found through it.
    tensor.items = {args[0]};
    tensor.storage_offset = *offset;
    tensor.sizes = std::move(*sizes);
    tensor.strides = std::move(*strides);
    return push_new(std::move(tensor));
}

// A callable that is not a Global gives an Opaque value without a name.
Unpickler::Status Unpickler::call(PickleId callable, PickleId args_id) {
    const PickleValue& function = values_[callable];
    const PickleValue& args_value = values_[args_id];
    if (function.kind != Kind::Global) {
        // Calling the result of an earlier call (a factory) gives nothing we can read.
        PickleValue opaque;
        opaque.kind = Kind::Opaque;
        return push_new(std::move(opaque));
    }
    if (args_value.kind != Kind::Tuple) return fail("pickle calls " + function.text + " without an argument tuple");
    // args and name are copied because push_new can grow values_ and so invalidate the references
    // function and args_value.
    const std::vector<PickleId> args = args_value.items;
    const std::string name = function.text;
    // The arguments are ignored; the empty Dict is filled by later SETITEM or SETITEMS opcodes.
    if (name == "collections.OrderedDict") {
        PickleValue dict;
        dict.kind = Kind::Dict;
        return push_new(std::move(dict));
    }
    if (name == "torch._utils._rebuild_tensor_v2" || name == "torch._utils._rebuild_tensor")
        return rebuild_tensor(args, name);
    // A parameter is read as its tensor: the first argument is pushed again, and whatever else the
    // call carries is dropped.
    if (name == "torch._utils._rebuild_parameter" || name == "torch._utils._rebuild_parameter_with_state") {
        if (args.empty() || values_[args[0]].kind != Kind::Tensor) return fail("invalid arguments to " + name);
        return push(args[0]);
    }
    // Any other global keeps its name on the Opaque value.
    PickleValue opaque;
    opaque.kind = Kind::Opaque;
    opaque.text = name;
    return push_new(std::move(opaque));
}

// Expects a tuple of tag "storage", storage type global, key, location and element count; the
// location at index 3 is not examined, and items past the fifth are ignored.
Unpickler::Status Unpickler::persistent_load(PickleId pid_id) {
    const PickleValue& pid = values_[pid_id];
    if (pid.kind != Kind::Tuple || pid.items.size() < 5) return fail("unsupported persistent id");
    const PickleValue& tag = values_[pid.items[0]];
    const PickleValue& type = values_[pid.items[1]];
    const PickleValue& key = values_[pid.items[2]];
    auto count = non_negative(values_[pid.items[4]]);
    if (tag.kind != Kind::String || tag.text != "storage" || type.kind != Kind::Global ||
        !type.text.starts_with("torch.") || key.kind != Kind::String || !count)
        return fail("unsupported persistent id");
    PickleValue storage;
    storage.kind = Kind::Storage;
    // Drops the six-character "torch." prefix, so torch.FloatStorage becomes FloatStorage.
    storage.storage_class = type.text.substr(6);
    storage.text = key.text;
    storage.integer = static_cast<std::int64_t>(*count);
    return push_new(std::move(storage));
}

Unpickler::Status Unpickler::step(unsigned char op) {
    switch (op) {
        case 0x80: {  // PROTO
            auto version = take_uint(1);
            if (!version) return std::unexpected(version.error());
            // Protocols up to 5 are accepted, because each opcode is handled on its own case.
            if (*version > 5) return fail("unsupported pickle protocol " + std::to_string(*version));
            return {};
        }
        case 0x95: {  // FRAME
            // The frame length is read and dropped: the opcodes inside a frame are read in
            // sequence like any others.
            auto length = take_uint(8);
            if (!length) return std::unexpected(length.error());
            return {};
        }
        case '(':
            if (marks_.size() >= limits_.max_stack) return fail("pickle marks nested too deep");
            // A mark records the current stack size, which becomes the floor for pop and top until
            // the mark is removed.
            marks_.push_back(stack_.size());
            return {};
        case ')': return make_sequence(Kind::Tuple, {});
        case ']': return make_sequence(Kind::List, {});
        case 0x8f: return make_sequence(Kind::List, {});  // EMPTY_SET, kept as a list
        case '}': return make_sequence(Kind::Dict, {});
        // A default PickleValue has kind None.
        case 'N': return push_new(PickleValue{});
        case 0x88:
        case 0x89: {
            PickleValue value;
            value.kind = Kind::Bool;
            value.integer = op == 0x88 ? 1 : 0;
            return push_new(std::move(value));
        }
        case 'J': {
            auto raw = take_uint(4);
            if (!raw) return std::unexpected(raw.error());
            // BININT is signed 32-bit, so 0xffffffff reads as -1; BININT1 and BININT2 below are
            // unsigned.
            return push_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(*raw)));
        }
        case 'K':
        case 'M': {
            auto raw = take_uint(op == 'K' ? 1 : 2);
            if (!raw) return std::unexpected(raw.error());
            return push_int(static_cast<std::int64_t>(*raw));
        }
        case 0x8a:
        case 0x8b: {  // LONG1, LONG4: little-endian two's complement
            auto length = take_uint(op == 0x8a ? 1 : 4);
            if (!length) return std::unexpected(length.error());
            if (op == 0x8b && *length > 0x7fffffffu) return fail("negative LONG4 length");
            auto digits = take_bytes(*length);
            if (!digits) return std::unexpected(digits.error());
            // More than eight bytes gives a BigInt with no value kept, even when the number would
            // fit in 64 bits.
            if (digits->size() > 8) {
                PickleValue big;
                big.kind = Kind::BigInt;
                return push_new(std::move(big));
            }
            std::uint64_t raw = 0;
            // Bytes are assembled highest first. With fewer than eight bytes and the top bit set,
            // the value is then sign-extended: the single byte 0xff becomes -1, and 0x80 0x00
            // stays 128. Eight bytes need no extension, and zero bytes give 0.
            for (std::size_t i = digits->size(); i-- > 0;)
                raw = (raw << 8) | static_cast<unsigned char>((*digits)[i]);
            if (!digits->empty() && digits->size() < 8 && (static_cast<unsigned char>(digits->back()) & 0x80) != 0)
                raw |= ~std::uint64_t{0} << (8 * digits->size());
            return push_int(static_cast<std::int64_t>(raw));
        }
        case 'I':
        case 'L': {  // INT, LONG as text
            auto line = take_line();
            if (!line) return std::unexpected(line.error());
            std::string_view text = *line;
            if (op == 'L' && !text.empty() && text.back() == 'L') text.remove_suffix(1);
            if (op == 'I' && (text == "00" || text == "01")) {
                PickleValue value;
                value.kind = Kind::Bool;
                value.integer = text == "01";
                return push_new(std::move(value));
            }
            std::int64_t number = 0;
            auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
            // Text that overflows int64 or has characters after the digits becomes a BigInt rather
            // than an error.
            if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) {
                PickleValue big;
                big.kind = Kind::BigInt;
                return push_new(std::move(big));
            }
            return push_int(number);
        }
        case 'G': {  // BINFLOAT, big-endian
            auto raw = take_uint(8);
            if (!raw) return std::unexpected(raw.error());
            PickleValue value;
            value.kind = Kind::Float;
            // take_uint reads the bytes little-endian, so the swap restores the big-endian order
            // BINFLOAT stores before the bits are reinterpreted as a double.
            value.real = std::bit_cast<double>(std::byteswap(*raw));
            return push_new(std::move(value));
        }
        case 'F': {
            auto line = take_line();
            if (!line) return std::unexpected(line.error());
            PickleValue value;
            value.kind = Kind::Float;
            std::from_chars(line->data(), line->data() + line->size(), value.real);
            return push_new(std::move(value));
        }
        case 'X':
        case 'B':
        case 0x8c:
        case 'C':
        case 'U':
        case 0x8d:
        case 0x8e:
        case 0x96:
        case 'T': {
            // The one-byte forms SHORT_BINUNICODE, SHORT_BINBYTES and SHORT_BINSTRING use a
            // one-byte length. BINUNICODE8, BINBYTES8 and BYTEARRAY8 use eight bytes, and the rest
            // four. Text and bytes alike become String.
            const int width = (op == 0x8c || op == 'C' || op == 'U') ? 1 : (op == 0x8d || op == 0x8e || op == 0x96) ? 8 : 4;
            auto length = take_uint(width);
            if (!length) return std::unexpected(length.error());
            // BINSTRING's length is signed, so a length with the top bit set is refused.
            if (op == 'T' && *length > 0x7fffffffu) return fail("negative BINSTRING length");
            auto text = take_bytes(*length);
            if (!text) return std::unexpected(text.error());
            return push_text(*text);
        }
        case 'c':
        case 'i': {  // GLOBAL, INST
            auto module = take_line();
            if (!module) return std::unexpected(module.error());
            auto name = take_line();
            if (!name) return std::unexpected(name.error());
            // INST pops its marked arguments and yields an Opaque naming the class, whatever that
            // class is.
            if (op == 'c') return op_global(std::string(*module), *name);
            auto args = pop_mark();
            if (!args) return std::unexpected(args.error());
            PickleValue opaque;
            opaque.kind = Kind::Opaque;
            opaque.text = std::string(*module) + "." + std::string(*name);
            return push_new(std::move(opaque));
        }
        case 0x93: {  // STACK_GLOBAL
            // The name is on top and the module under it.
            auto name = pop();
            if (!name) return std::unexpected(name.error());
            auto module = pop();
            if (!module) return std::unexpected(module.error());
            if (values_[*name].kind != Kind::String || values_[*module].kind != Kind::String)
                return fail("STACK_GLOBAL needs two texts");
            return op_global(values_[*module].text, values_[*name].text);
        }
        case 'q':
        case 'r': {
            auto index = take_uint(op == 'q' ? 1 : 4);
            if (!index) return std::unexpected(index.error());
            return memo_put(*index);
        }
        // MEMOIZE uses the memo's current entry count as its index.
        case 0x94: return memo_put(memo_.size());
        case 'h':
        case 'j': {
            auto index = take_uint(op == 'h' ? 1 : 4);
            if (!index) return std::unexpected(index.error());
            return memo_get(*index);
        }
        case 'p':
        case 'g': {  // PUT, GET with a decimal index
            auto line = take_line();
            if (!line) return std::unexpected(line.error());
            std::uint64_t index = 0;
            auto parsed = std::from_chars(line->data(), line->data() + line->size(), index);
            if (parsed.ec != std::errc{}) return fail("invalid memo index");
            return op == 'p' ? memo_put(index) : memo_get(index);
        }
        case 't':
        case 'l': {
            auto items = pop_mark();
            if (!items) return std::unexpected(items.error());
            return make_sequence(op == 't' ? Kind::Tuple : Kind::List, std::move(*items));
        }
        case 'd': {
            auto items = pop_mark();
            if (!items) return std::unexpected(items.error());
            if (items->size() % 2 != 0) return fail("pickle sets a key without a value");
            return make_sequence(Kind::Dict, std::move(*items));
        }
        case 0x85:
        case 0x86:
        case 0x87: {
            // TUPLE1, TUPLE2 and TUPLE3 take 1, 2 and 3 items, e.g. 0x85 minus 0x84 is 1.
            const std::size_t count = op - 0x84u;
            // The check honours the floor, so a short tuple cannot take items from under a mark.
            if (stack_.size() < floor() + count) return fail("pickle stack underflow");
            std::vector<PickleId> items(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
            stack_.resize(stack_.size() - count);
            return make_sequence(Kind::Tuple, std::move(items));
        }
        case 'a': {
            auto value = pop();
            if (!value) return std::unexpected(value.error());
            // The list is left on the stack under the value that was popped.
            auto list = top();
            if (!list) return std::unexpected(list.error());
            return append_items(*list, {*value});
        }
        case 'e':
        case 0x90: {  // APPENDS, ADDITEMS
            auto items = pop_mark();
            if (!items) return std::unexpected(items.error());
            auto list = top();
            if (!list) return std::unexpected(list.error());
            return append_items(*list, *items);
        }
        case 's': {
            auto value = pop();
            if (!value) return std::unexpected(value.error());
            auto key = pop();
            if (!key) return std::unexpected(key.error());
            // SETITEM pops the value, then the key, and leaves the dict on top.
            auto dict = top();
            if (!dict) return std::unexpected(dict.error());
            return set_items(*dict, {*key, *value});
        }
        case 'u': {
            auto pairs = pop_mark();
            if (!pairs) return std::unexpected(pairs.error());
            auto dict = top();
            if (!dict) return std::unexpected(dict.error());
            return set_items(*dict, *pairs);
        }
        case 'R':
        case 0x81: {  // REDUCE, NEWOBJ
            // NEWOBJ's class and argument tuple take the same path as REDUCE's callable and
            // arguments.
            auto args = pop();
            if (!args) return std::unexpected(args.error());
            auto callable = pop();
            if (!callable) return std::unexpected(callable.error());
            return call(*callable, *args);
        }
        case 0x92: {  // NEWOBJ_EX
            auto kwargs = pop();
            if (!kwargs) return std::unexpected(kwargs.error());
            auto args = pop();
            if (!args) return std::unexpected(args.error());
            auto callable = pop();
            if (!callable) return std::unexpected(callable.error());
            // The keyword arguments are popped and dropped.
            return call(*callable, *args);
        }
        case 'o': {  // OBJ
            auto items = pop_mark();
            if (!items) return std::unexpected(items.error());
            // The first marked item is the class; the Opaque result keeps nothing of it or of the
            // other items.
            if (items->empty()) return fail("OBJ without a class");
            PickleValue opaque;
            opaque.kind = Kind::Opaque;
            return push_new(std::move(opaque));
        }
        case 'b': {  // BUILD: the state only sets attributes, which nothing here reads
            auto state = pop();
            if (!state) return std::unexpected(state.error());
            auto object = top();
            // The object must exist below the state, but it is left as it was.
            if (!object) return std::unexpected(object.error());
            return {};
        }
        case 'Q': {
            auto pid = pop();
            if (!pid) return std::unexpected(pid.error());
            // The persistent id is replaced on the stack by the Storage it names.
            return persistent_load(*pid);
        }
        case '0': {
            // Only items above the floor are popped directly.
            if (stack_.size() > floor()) {
                stack_.pop_back();
                return {};
            }
            auto items = pop_mark();  // POP on an empty frame drops the mark
            if (!items) return std::unexpected(items.error());
            return {};
        }
        case '1': {
            // POP_MARK discards everything above the newest mark, and the mark itself.
            auto items = pop_mark();
            if (!items) return std::unexpected(items.error());
            return {};
        }
        case '2': {
            // DUP pushes the same id again, so both stack entries share one value.
            auto id = top();
            if (!id) return std::unexpected(id.error());
            return push(*id);
        }
        case 0x98: return {};  // READONLY_BUFFER
        default: {
            char hex[8];
            // The buffer holds "0x", two hex digits and the terminator.
            std::snprintf(hex, sizeof hex, "0x%02x", op);
            return fail(std::string("unsupported pickle opcode ") + hex);
        }
    }
}

std::expected<UnpickledData, std::string> Unpickler::run() {
    while (!result_) {
        // The offset is saved before the opcode byte is consumed, so errors point at the opcode's
        // start.
        op_at_ = at_;
        if (at_ >= bytes_.size()) return fail("pickle ends without STOP");
        const auto op = std::to_integer<unsigned char>(bytes_[at_++]);
        if (op == '.') {
            // STOP takes the root from the top of the current frame; anything still on the stack
            // is left behind, and the arena keeps every value built, reachable or not.
            auto root = pop();
            if (!root) return std::unexpected(root.error());
            result_ = *root;
            break;
        }
        if (auto stepped = step(op); !stepped) return std::unexpected(stepped.error());
    }
    UnpickledData data;
    // Moving the arena out keeps every id valid, since ids are indices into it.
    data.values = std::move(values_);
    data.root = *result_;
    return data;
}

}  // namespace

// Each call builds a fresh Unpickler, so no state carries between pickles, and the limits need to
// live only for the call.
std::expected<UnpickledData, std::string> unpickle(std::span<const std::byte> bytes, const PickleLimits& limits) {
    return Unpickler(bytes, limits).run();
}

}  // namespace tessalin
