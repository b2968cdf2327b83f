#pragma once
// The record reader: a record is a table of fields (key, kind, whether it is required in the
// object form, whether the array form may leave it off the end) read from one JSON value.
//
// Object form: keys are walked in ascending byte order (the order Json holds them); a key that
// names no field is skipped without looking at its value; the first value that fails ends the
// reading; after the walk the required fields are checked in declaration order.
// Array form: position i holds field i; an array that ends before a field that may not be left
// off fails with "invalid length {n}, expected {record's array text}"; surplus elements fail
// after every position was read with "invalid length {n}, expected fewer elements in array".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tillhost::common::record {

template <class R>
struct Field {
  std::string_view key;
  bool required = false;         // object form: absent fails with "missing field"
  bool omittable = false;        // array form: may be left off the end
  std::function<Result<void>(const Json&, R&)> read;
};

template <class R>
struct Spec {
  std::string_view expected;        // "struct RuntimeBindings"
  std::string_view array_expected;  // "struct RuntimeBindings with 9 elements"
  std::vector<Field<R>> fields;
};

// Field constructors by kind.
template <class R>
Field<R> text(std::string_view key, std::string R::*member) {
  return {key, true, false, [member](const Json& v, R& r) -> Result<void> {
            auto t = json_read::text(v);
            if (!t) return fail(std::move(t.error()));
            r.*member = std::move(*t);
            return {};
          }};
}

template <class R>
Field<R> optional_text(std::string_view key, std::optional<std::string> R::*member, bool omittable = false) {
  return {key, false, omittable, [member](const Json& v, R& r) -> Result<void> {
            auto t = json_read::optional_text(v);
            if (!t) return fail(std::move(t.error()));
            r.*member = std::move(*t);
            return {};
          }};
}

template <class R>
Field<R> optional_bool(std::string_view key, std::optional<bool> R::*member, bool omittable = false) {
  return {key, false, omittable, [member](const Json& v, R& r) -> Result<void> {
            auto t = json_read::optional_bool(v);
            if (!t) return fail(std::move(t.error()));
            r.*member = *t;
            return {};
          }};
}

template <class R>
Field<R> optional_u16(std::string_view key, std::optional<std::uint16_t> R::*member, bool omittable = false) {
  return {key, false, omittable, [member](const Json& v, R& r) -> Result<void> {
            auto t = json_read::optional_u16(v);
            if (!t) return fail(std::move(t.error()));
            r.*member = *t;
            return {};
          }};
}

// A list of records, each element read by `read_element`.
template <class R, class E>
Field<R> list(std::string_view key, std::vector<E> R::*member, std::function<Result<E>(const Json&)> read_element) {
  return {key, true, false, [member, read_element](const Json& v, R& r) -> Result<void> {
            if (!v.is_array()) return fail(json_text::invalid_type(v, "a sequence"));
            std::vector<E> items;
            items.reserve(v.size());
            for (const auto& element : v) {
              auto item = read_element(element);
              if (!item) return fail(std::move(item.error()));
              items.push_back(std::move(*item));
            }
            r.*member = std::move(items);
            return {};
          }};
}

template <class R>
[[nodiscard]] Result<R> read(const Json& value, const Spec<R>& spec) {
  R record{};
  if (value.is_object()) {
    std::vector<bool> seen(spec.fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key != key) continue;
        if (auto ok = spec.fields[i].read(it.value(), record); !ok) return fail(std::move(ok.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].required && !seen[i]) return fail(json_text::missing_field(spec.fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i >= length) {
        if (spec.fields[i].omittable) break;
        return fail(json_text::invalid_length(length, spec.array_expected));
      }
      if (auto ok = spec.fields[i].read(value[i], record); !ok) return fail(std::move(ok.error()));
    }
    if (length > spec.fields.size()) return fail(json_text::invalid_length(length, "fewer elements in array"));
    return record;
  }
  return fail(json_text::invalid_type(value, spec.expected));
}

}  // namespace tillhost::common::record
