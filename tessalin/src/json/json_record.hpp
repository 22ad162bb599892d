#pragma once

// Reading structs ("records") straight from the strict reader, serde style.
//
// A record is described by its keys in declaration order. It is read from an object (keys in
// any order, unknown keys skipped whatever their shape, a known key given twice is
// "duplicate field `k`", the first absent required key is "missing field `k`") or from an
// array (element i is key i; a short array gives the missing tail its defaults unless a
// required key is among it: "invalid length i, expected <length text>"; surplus elements are
// "trailing characters"). Absent keys keep the value the struct's default constructor gives.
//
//     constexpr JsonField<Point> kPointFields[] = {
//         json_field<&Point::x>("x", JsonKey::Required),
//         json_field<&Point::label>("label", JsonKey::Defaulted),
//     };
//     auto point = read_record(reader, JsonRecordSpec<Point>{"struct Point", "struct Point with 2 elements", kPointFields});
//
// Value types with a reader: std::uint64_t, std::int64_t, std::int32_t, float, double, bool,
// std::string, std::vector<T>, std::optional<T> (JSON null is none), std::pair<A, B> (an
// array of exactly two), and every type with `static JsonResult<T> deserialize(JsonReader&)`.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_reader.hpp"

namespace tessalin {

std::string missing_field_text(std::string_view key);                             // missing field `key`
std::string duplicate_field_text(std::string_view key);                           // duplicate field `key`
std::string invalid_length_text(std::size_t length, std::string_view expected);  // invalid length N, expected ...

// ---- value readers ----

template <class T>
struct JsonRead;

template <>
struct JsonRead<std::uint64_t> {
    static JsonResult<std::uint64_t> read(JsonReader& r) { return r.read_u64(); }
};
template <>
struct JsonRead<std::int64_t> {
    static JsonResult<std::int64_t> read(JsonReader& r) { return r.read_i64(); }
};
template <>
struct JsonRead<std::int32_t> {
    static JsonResult<std::int32_t> read(JsonReader& r) { return r.read_i32(); }
};
template <>
struct JsonRead<float> {
    static JsonResult<float> read(JsonReader& r) { return r.read_f32(); }
};
template <>
struct JsonRead<double> {
    static JsonResult<double> read(JsonReader& r) { return r.read_f64(); }
};
template <>
struct JsonRead<bool> {
    static JsonResult<bool> read(JsonReader& r) { return r.read_bool(); }
};
template <>
struct JsonRead<std::string> {
    static JsonResult<std::string> read(JsonReader& r) { return r.read_string(); }
};

template <class T>
    requires requires(JsonReader& r) {
        { T::deserialize(r) } -> std::same_as<JsonResult<T>>;
    }
struct JsonRead<T> {
    static JsonResult<T> read(JsonReader& r) { return T::deserialize(r); }
};

template <class T>
struct JsonRead<std::optional<T>> {
    static JsonResult<std::optional<T>> read(JsonReader& r) {
        auto null = r.read_null_if_present();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) return std::optional<T>();
        auto value = JsonRead<T>::read(r);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }
};

template <class T>
struct JsonRead<std::vector<T>> {
    static JsonResult<std::vector<T>> read(JsonReader& r) {
        if (auto begin = r.begin_array("a sequence"); !begin) return std::unexpected(std::move(begin.error()));
        std::vector<T> out;
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto element = JsonRead<T>::read(r);
            if (!element) return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        if (auto end = r.end_array(); !end) return std::unexpected(std::move(end.error()));
        return out;
    }
};

template <class A, class B>
struct JsonRead<std::pair<A, B>> {
    static JsonResult<std::pair<A, B>> read(JsonReader& r) {
        static constexpr std::string_view expected = "a tuple of size 2";
        if (auto begin = r.begin_array(expected); !begin) return std::unexpected(std::move(begin.error()));
        std::pair<A, B> out{};
        auto body = [&]() -> JsonResult<void> {
            for (std::size_t i = 0; i < 2; ++i) {
                auto more = r.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return std::unexpected(JsonReader::unlocated_data_error(invalid_length_text(i, expected)));
                if (i == 0) {
                    auto v = JsonRead<A>::read(r);
                    if (!v) return std::unexpected(std::move(v.error()));
                    out.first = std::move(*v);
                } else {
                    auto v = JsonRead<B>::read(r);
                    if (!v) return std::unexpected(std::move(v.error()));
                    out.second = std::move(*v);
                }
            }
            return {};
        }();
        auto end = r.end_array();
        if (!body) return std::unexpected(r.locate(std::move(body.error())));
        if (!end) return std::unexpected(std::move(end.error()));
        return out;
    }
};

// ---- records ----

enum class JsonKey { Required, Defaulted };

template <class R>
struct JsonField {
    std::string_view name;
    JsonKey key;
    JsonResult<void> (*read)(JsonReader&, R&);  // reads the key's value into the record
};

template <class R>
struct JsonRecordSpec {
    std::string_view expected;         // the type-error text, e.g. "struct CfmConfig"
    std::string_view length_expected;  // e.g. "struct X with 4 elements"; unused without required keys
    std::span<const JsonField<R>> fields;
};

namespace detail {
template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
    using record = R;
    using type = T;
};
}  // namespace detail

// The field that reads `Member` with its type's reader.
template <auto Member>
constexpr JsonField<typename detail::MemberPointer<decltype(Member)>::record> json_field(std::string_view name, JsonKey key) {
    using R = typename detail::MemberPointer<decltype(Member)>::record;
    using T = typename detail::MemberPointer<decltype(Member)>::type;
    return {name, key, [](JsonReader& r, R& record) -> JsonResult<void> {
                auto value = JsonRead<T>::read(r);
                if (!value) return std::unexpected(std::move(value.error()));
                record.*Member = std::move(*value);
                return {};
            }};
}

template <class R>
JsonResult<R> read_record(JsonReader& reader, const JsonRecordSpec<R>& spec, R record = R{}) {
    auto form = reader.begin_record(spec.expected);
    if (!form) return std::unexpected(std::move(form.error()));
    const std::size_t count = spec.fields.size();

    auto object_body = [&]() -> JsonResult<void> {
        std::vector<bool> seen(count, false);
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            std::size_t index = 0;
            while (index < count && spec.fields[index].name != **key) ++index;
            if (index == count) {
                if (auto skipped = reader.skip_value(); !skipped) return skipped;
                continue;
            }
            if (seen[index]) return std::unexpected(JsonReader::unlocated_data_error(duplicate_field_text(**key)));
            seen[index] = true;
            if (auto read = spec.fields[index].read(reader, record); !read) return read;
        }
        for (std::size_t i = 0; i < count; ++i)
            if (!seen[i] && spec.fields[i].key == JsonKey::Required)
                return std::unexpected(JsonReader::unlocated_data_error(missing_field_text(spec.fields[i].name)));
        return {};
    };

    auto array_body = [&]() -> JsonResult<void> {
        for (std::size_t i = 0; i < count; ++i) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                for (std::size_t j = i; j < count; ++j)
                    if (spec.fields[j].key == JsonKey::Required)
                        return std::unexpected(
                            JsonReader::unlocated_data_error(invalid_length_text(j, spec.length_expected)));
                return {};
            }
            if (auto read = spec.fields[i].read(reader, record); !read) return read;
        }
        return {};
    };

    auto body = *form == JsonReader::Form::Object ? object_body() : array_body();
    // The closing bracket is taken before a record-level error is placed, so such an error
    // points at it.
    auto end = reader.end_record(*form);
    if (!body) return std::unexpected(reader.locate(std::move(body.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return record;
}

}  // namespace tessalin
