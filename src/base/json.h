// JSON reading with Go's decoding rules and writing in Go's encoder format.
//
// A record takes part by declaring its fields once, in its own namespace:
//   template <class V> void JsonFields(V& v, Schedule& r) {
//     v("cron", r.Cron); v("catchup", r.Catchup); v("jitterSec", r.JitterSec, json::kOmitEmpty);
//   }
// Reading: keys match without regard to case (an exact match first), unknown keys are
// ignored, missing keys and null leave the zero value, null lists read as empty.
// Writing: fields in declaration order; kOmitEmpty leaves zero values out; an empty list is
// written as null unless kEmptyAsArray is given; an absent optional is written as null.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace fh::json {

using Value = nlohmann::ordered_json;

enum Flag : unsigned { kNone = 0, kOmitEmpty = 1, kEmptyAsArray = 2 };

// Parses one JSON value; trailing text is an error. Never throws.
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of `text`; what follows it is not read (a request body). Never throws.
Result<Value> ParseFirst(std::string_view text);
// Compact, with <, > and & escaped as \u003c, \u003e, \u0026 (Go's json.Marshal).
std::string Marshal(const Value& v);
// Two spaces per level, no prefix, HTML characters escaped as in Marshal.
std::string MarshalIndent(const Value& v);

template <class T>
concept StringLike = requires(const T& t) {
  { t.str() } -> std::convertible_to<const std::string&>;
}
&&std::constructible_from<T, std::string>;

template <class T>
Result<> Decode(const Value& in, T& out, const std::string& where = "");
template <class T>
Value Encode(const T& in, unsigned flags = kNone);
// The keys of `in` that decoding it as a T ignores, with their places ("console.adr",
// "sources[1].pahts"): a record's own before those inside its fields. Values of the wrong type
// are Decode's to report.
template <class T>
std::vector<std::string> UnknownKeys(const Value& in, const std::string& where = "");

namespace detail {

std::string TypeName(const Value& v);
Error TypeError(const Value& v, std::string_view want, const std::string& where);
const Value* FindKey(const Value& obj, std::string_view key);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || StringLike<T>) {
    if constexpr (StringLike<T>) {
      return v.str().empty();
    } else {
      return v.empty();
    }
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Time>) {
    return false;  // Go never treats a struct time as empty
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // records are never empty, as with Go's omitempty on structs
  }
}

class DecodeVisitor {
 public:
  DecodeVisitor(const Value& obj, const std::string& where) : obj_(obj), where_(where) {}
  template <class F>
  void operator()(std::string_view key, F& field, unsigned = kNone) {
    if (!result_) return;
    const Value* v = FindKey(obj_, key);
    if (v == nullptr) return;
    auto r = Decode(*v, field, where_.empty() ? std::string(key) : where_ + "." + std::string(key));
    if (!r) result_ = std::move(r);
  }
  Result<> result() { return std::move(result_); }

 private:
  const Value& obj_;
  const std::string& where_;
  Result<> result_;
};

// Collects the keys a record declares that `obj` holds, and the unknown keys below them.
class KeysVisitor {
 public:
  KeysVisitor(const Value& obj, const std::string& where, std::vector<std::string>& unknown)
      : obj_(obj), where_(where), unknown_(unknown) {}
  template <class F>
  void operator()(std::string_view key, F&, unsigned = kNone) {
    const Value* v = FindKey(obj_, key);
    if (v == nullptr) return;
    known_.push_back(v);
    auto below = UnknownKeys<F>(*v, where_.empty() ? std::string(key) : where_ + "." + std::string(key));
    unknown_.insert(unknown_.end(), below.begin(), below.end());
  }
  bool known(const Value& v) const {
    for (const Value* k : known_) {
      if (k == &v) return true;
    }
    return false;
  }

 private:
  const Value& obj_;
  const std::string& where_;
  std::vector<std::string>& unknown_;
  std::vector<const Value*> known_;
};

class EncodeVisitor {
 public:
  template <class F>
  void operator()(std::string_view key, const F& field, unsigned flags = kNone) {
    if ((flags & kOmitEmpty) && IsEmpty(field)) return;
    out_[std::string(key)] = Encode(field, flags);
  }
  Value take() { return std::move(out_); }

 private:
  Value out_ = Value::object();
};

}  // namespace detail

template <class T>
Result<> Decode(const Value& in, T& out, const std::string& where) {
  using detail::TypeError;
  if constexpr (std::is_same_v<T, Value>) {
    out = in;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    if (auto r = Decode(in, v, where); !r) return r;
    out = std::move(v);
    return {};
  } else {
    if (in.is_null()) {
      if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) out.clear();
      return {};  // null leaves every other value as it was, as Go does
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_boolean()) return TypeError(in, "bool", where);
      out = in.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!in.is_number_integer()) return TypeError(in, "integer", where);
      if constexpr (std::is_unsigned_v<T>) {
        if (in.is_number_unsigned()) {
          out = static_cast<T>(in.get<uint64_t>());
        } else {
          int64_t n = in.get<int64_t>();
          if (n < 0) return TypeError(in, "unsigned integer", where);
          out = static_cast<T>(n);
        }
      } else {
        if (in.is_number_unsigned() && in.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return TypeError(in, "integer", where);
        }
        out = static_cast<T>(in.get<int64_t>());
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!in.is_number()) return TypeError(in, "number", where);
      out = in.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return TypeError(in, "string", where);
      out = in.get<std::string>();
    } else if constexpr (StringLike<T>) {
      if (!in.is_string()) return TypeError(in, "string", where);
      out = T(in.get<std::string>());
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!in.is_string()) return TypeError(in, "time", where);
      auto t = ParseRFC3339(in.get<std::string>());
      if (!t) return t.error().wrap(where.empty() ? "json" : "json: field " + where);
      out = *t;
    } else if constexpr (detail::IsVector<T>::value) {
      if (!in.is_array()) return TypeError(in, "array", where);
      out.clear();
      out.reserve(in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        typename T::value_type v{};
        if (auto r = Decode(in[i], v, where + "[" + std::to_string(i) + "]"); !r) return r;
        out.push_back(std::move(v));
      }
    } else if constexpr (detail::IsMap<T>::value) {
      if (!in.is_object()) return TypeError(in, "object", where);
      for (auto it = in.begin(); it != in.end(); ++it) {
        typename T::mapped_type v{};
        if (auto r = Decode(it.value(), v, where + "." + it.key()); !r) return r;
        out[it.key()] = std::move(v);
      }
    } else {
      if (!in.is_object()) return TypeError(in, "object", where);
      detail::DecodeVisitor v(in, where);
      JsonFields(v, out);
      return v.result();
    }
    return {};
  }
}

template <class T>
Value Encode(const T& in, unsigned flags) {
  if constexpr (std::is_same_v<T, Value>) {
    return in;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!in) return nullptr;
    return Encode(*in, flags & ~kOmitEmpty);
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    return Value(in);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Go writes whole numbers without a fraction: 1, not 1.0.
    double d = static_cast<double>(in);
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return Value(static_cast<int64_t>(d));
    return Value(d);
  } else if constexpr (StringLike<T>) {
    return Value(in.str());
  } else if constexpr (std::is_same_v<T, Time>) {
    return Value(FormatRFC3339Nano(in));
  } else if constexpr (detail::IsVector<T>::value) {
    if (in.empty() && !(flags & kEmptyAsArray)) return nullptr;
    Value out = Value::array();
    for (const auto& e : in) out.push_back(Encode(e));
    return out;
  } else if constexpr (detail::IsMap<T>::value) {
    Value out = Value::object();  // std::map iterates sorted, as Go sorts map keys
    for (const auto& [k, e] : in) out[k] = Encode(e);
    return out;
  } else {
    detail::EncodeVisitor v;
    JsonFields(v, const_cast<T&>(in));  // the encoder only reads
    return v.take();
  }
}

template <class T>
std::vector<std::string> UnknownKeys(const Value& in, const std::string& where) {
  std::vector<std::string> unknown;
  if constexpr (detail::IsOptional<T>::value) {
    return UnknownKeys<typename T::value_type>(in, where);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!in.is_array()) return unknown;
    for (size_t i = 0; i < in.size(); ++i) {
      auto below = UnknownKeys<typename T::value_type>(in[i], where + "[" + std::to_string(i) + "]");
      unknown.insert(unknown.end(), below.begin(), below.end());
    }
  } else if constexpr (detail::IsMap<T>::value) {
    if (!in.is_object()) return unknown;
    for (auto it = in.begin(); it != in.end(); ++it) {
      auto below = UnknownKeys<typename T::mapped_type>(it.value(), where + "." + it.key());
      unknown.insert(unknown.end(), below.begin(), below.end());
    }
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, Value> && !std::is_same_v<T, std::string> &&
                       !StringLike<T> && !std::is_same_v<T, Time>) {
    if (!in.is_object()) return unknown;
    T probe{};
    detail::KeysVisitor v(in, where, unknown);
    JsonFields(v, probe);
    std::vector<std::string> here;
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (!v.known(it.value())) here.push_back(where.empty() ? it.key() : where + "." + it.key());
    }
    // This record's own unknown keys come before those found below its fields.
    here.insert(here.end(), unknown.begin(), unknown.end());
    return here;
  }
  return unknown;
}

// Parses `text` and decodes it into a fresh T.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto v = Parse(text);
  if (!v) return v.error();
  T out{};
  if (auto r = Decode(*v, out); !r) return r.error();
  return out;
}

}  // namespace fh::json
