// Records declare their JSON fields once (key, member, omit-empty); these
// templates encode and decode every record through that one declaration.
//
//   struct Pong {
//     std::string id;
//     int64_t n = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(json::F("id", &Pong::id), json::F("n", &Pong::n, json::kOmitEmpty));
//     }
//   };
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/text/json_read.h"
#include "core/text/json_write.h"
#include "core/text/strings.h"
#include "core/time.h"

namespace kb::json {

// A value kept as JSON text; empty means absent and encodes as null.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool IsNull() const { return text.empty() || text == "null"; }
  bool operator==(const RawJson&) const = default;
};

// Field flags, combined with "|".
inline constexpr unsigned kOmitEmpty = 1;  // left out when empty
// A per-item list (files, failures): left out, with the writer noting it, when
// the writer leaves lists out for an answer too large for one message.
inline constexpr unsigned kItemList = 2;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T>
concept Record = requires {
  T::Fields();
};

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

// An array decoded one element at a time: each element goes to `take` as soon
// as it is read, so a long list is never held whole. An error from `take`
// ends the decoding with that error. For decoding only.
template <class T>
struct Each {
  using value_type = T;
  std::function<Error(T&&)> take;
};
template <class T>
struct IsEach : std::false_type {};
template <class T>
struct IsEach<Each<T>> : std::true_type {};

// ---- encoding ----

template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, Duration>)
    return v.count() == 0;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson> || IsVector<T>::value ||
                     IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else
    return false;  // records and times are never left out
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    // A record may hold its per-item lists elsewhere (a large job's manifest
    // entries stay in its file): it is then written as if they were left out.
    bool dropped = false;
    if constexpr (requires { v.ItemListsDropped(); }) dropped = v.ItemListsDropped();
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if ((f.flags & kItemList) && (w.LeavingListsOut() || dropped)) {
                  if (dropped || !IsEmptyValue(m)) w.NoteListLeftOut();
                  return;
                }
                if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
                w.Key(f.key);
                Write(w, m);
              }(),
              ...);
        },
        T::Fields());
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

template <class T>
std::string Encode(const T& v) {
  Writer w;
  Write(w, v);
  return w.Take();
}

// ---- decoding ----

template <class T>
const char* TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, Duration>)
    return "int64";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_integral_v<T>)
    return "integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, Time>)
    return "time";
  else if constexpr (IsVector<T>::value || IsEach<T>::value)
    return "array";
  else if constexpr (IsMap<T>::value)
    return "object";
  else
    return "object";
}

inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    default:
      return "value";
  }
}

template <class T>
Error TypeError(Kind got, std::string_view where, std::string_view num = {}) {
  std::string msg = "json: cannot unmarshal ";
  msg += KindName(got);
  if (!num.empty()) {
    msg += ' ';
    msg += num;
  }
  msg += " into ";
  if (where.empty()) {
    msg += "value";
  } else {
    msg += "field ";
    msg += where;
  }
  msg += " of type ";
  msg += TypeName<T>();
  return Error::New(msg);
}

template <class T>
Error Read(Reader& r, T& out, std::string_view where);

// A value of the wrong kind: skipped whole, so the error names the type; a
// syntax error in it wins.
template <class T>
Error Mismatch(Reader& r, Kind got, std::string_view where) {
  auto skipped = r.SkipValue();
  return skipped ? TypeError<T>(got, where) : skipped.error();
}

template <class T>
Error ReadRecord(Reader& r, T& out) {
  if (auto e = r.BeginObject(); !e.ok()) return e;
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return more.error();
    if (!*more) return Error();
    // Exact key first, then a match without regard to letter case.
    bool done = false;
    Error err;
    auto try_match = [&](bool exact) {
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (done) return;
                  if (exact ? f.key == key : str::EqualFold(f.key, key)) {
                    done = true;
                    err = Read(r, out.*(f.member), f.key);
                  }
                }(),
                ...);
          },
          T::Fields());
    };
    try_match(true);
    if (!done) try_match(false);
    if (!err.ok()) return err;
    if (!done) {
      auto skipped = r.SkipValue();
      if (!skipped) return skipped.error();
    }
  }
}

template <class T>
Error ReadInteger(Reader& r, T& out, std::string_view where) {
  auto text = r.ReadNumber();
  if (!text) return text.error();
  std::string_view s = *text;
  T v{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return TypeError<T>(Kind::Number, where, s);
  out = v;
  return Error();
}

// Reads an array's elements, each into a fresh E handed to `add`; an error
// from `add` ends the reading.
template <class E, class Add>
Error ReadElements(Reader& r, std::string_view where, const Add& add) {
  if (auto e = r.BeginArray(); !e.ok()) return e;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return more.error();
    if (!*more) return Error();
    E v{};
    if (auto e = Read(r, v, where); !e.ok()) return e;
    if (auto e = add(std::move(v)); !e.ok()) return e;
  }
}

template <class T>
Error Read(Reader& r, T& out, std::string_view where) {
  Kind k = r.Peek();
  if (k == Kind::Null) {
    if (auto e = r.ReadNull(); !e.ok()) return e;
    if constexpr (IsVector<T>::value || IsMap<T>::value)
      out.clear();
    else if constexpr (IsOptional<T>::value)
      out.reset();
    else if constexpr (std::is_same_v<T, RawJson>)
      out.text = "null";
    return Error();
  }
  if constexpr (std::is_same_v<T, RawJson>) {
    auto raw = r.SkipValue();
    if (!raw) return raw.error();
    out.text.assign(raw->data(), raw->size());
    return Error();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::Bool) return Mismatch<T>(r, k, where);
    auto v = r.ReadBool();
    if (!v) return v.error();
    out = *v;
    return Error();
  } else if constexpr (std::is_integral_v<T>) {
    if (k != Kind::Number) return Mismatch<T>(r, k, where);
    return ReadInteger(r, out, where);
  } else if constexpr (std::is_same_v<T, Duration>) {
    int64_t ns = 0;
    if (auto e = Read(r, ns, where); !e.ok()) return e;
    out = Duration(ns);
    return Error();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != Kind::Number) return Mismatch<T>(r, k, where);
    auto text = r.ReadNumber();
    if (!text) return text.error();
    double v = 0;
    auto res = std::from_chars(text->data(), text->data() + text->size(), v);
    if (res.ec != std::errc()) return TypeError<T>(Kind::Number, where, *text);
    out = static_cast<T>(v);
    return Error();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Time>) {
    if (k != Kind::String) return Mismatch<T>(r, k, where);
    auto v = r.ReadString();
    if (!v) return v.error();
    if constexpr (std::is_same_v<T, Time>) {
      auto t = ParseRFC3339(*v);
      if (!t) return t.error();
      out = *t;
    } else {
      out = std::move(*v);
    }
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (out) v = *out;
    if (auto e = Read(r, v, where); !e.ok()) return e;
    out = std::move(v);
    return Error();
  } else if constexpr (IsEach<T>::value) {
    if (k != Kind::Array) return Mismatch<T>(r, k, where);
    return ReadElements<typename T::value_type>(r, where, out.take);
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::Array) return Mismatch<T>(r, k, where);
    out.clear();
    return ReadElements<typename T::value_type>(r, where, [&out](typename T::value_type&& v) {
      out.push_back(std::move(v));
      return Error();
    });
  } else if constexpr (IsMap<T>::value) {
    if (k != Kind::Object) return Mismatch<T>(r, k, where);
    out.clear();
    if (auto e = r.BeginObject(); !e.ok()) return e;
    std::string key;
    for (;;) {
      auto more = r.NextKey(key);
      if (!more) return more.error();
      if (!*more) return Error();
      typename T::mapped_type v{};
      if (auto e = Read(r, v, where); !e.ok()) return e;
      out[key] = std::move(v);
    }
  } else if constexpr (Record<T>) {
    if (k != Kind::Object) return Mismatch<T>(r, k, where);
    return ReadRecord(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

// Decodes a whole text into `out`; unknown keys are ignored.
template <class T>
Error Decode(std::string_view text, T& out) {
  Reader r(text);
  if (r.Peek() == Kind::Invalid) {
    auto v = r.SkipValue();
    return v.error();
  }
  if (auto e = Read(r, out, {}); !e.ok()) return e;
  return r.Finish();
}

}  // namespace kb::json
