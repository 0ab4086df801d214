/*
 * Builds and searches immutable error nodes held by shared pointers, where a null pointer means
 * success. Wrapping puts a new node in front of its cause and joining gathers several nodes under
 * one, so existing nodes are shared and never changed. The identity test walks these links and
 * compares node addresses, not text.
 */
#include "core/error.h"

namespace kb {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, {}}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrapping a success still yields a failure, with the context alone as its text.
  if (cause.ok()) return New(std::string(context));
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), cause.rep_, {}}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, {}}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

// Causes are followed in the loop and only joined members recurse, so a long chain of wrappings
// adds no stack depth.
bool Error::IsRep(const Rep* rep, const Rep* target) {
  for (; rep != nullptr; rep = rep->cause.get()) {
    if (rep == target) return true;
    for (const auto& m : rep->members)
      if (IsRep(m.get(), target)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  if (err.ok() || target.ok()) return err.ok() && target.ok();
  return Error::IsRep(err.rep_.get(), target.rep_.get());
}

Error Join(const std::vector<Error>& errs) {
  Error::Rep rep;
  for (const auto& e : errs) {
    if (e.ok()) continue;
    if (!rep.members.empty()) rep.message += '\n';
    rep.message += e.Message();
    rep.members.push_back(e.rep_);
  }
  if (rep.members.empty()) return Error();
  return Error(std::make_shared<const Error::Rep>(std::move(rep)));
}

// The function-local static keeps one node per accessor, which Is() needs: a second error made
// from the same text would not match.
#define KB_FIXED_ERROR(fn, text)             \
  const Error& fn() {                        \
    static const Error e = Error::New(text); \
    return e;                                \
  }
KB_FIXED_ERROR(ErrCanceled, "context canceled")
KB_FIXED_ERROR(ErrDeadlineExceeded, "context deadline exceeded")
KB_FIXED_ERROR(ErrTimeout, "i/o timeout")
KB_FIXED_ERROR(ErrEOF, "EOF")
KB_FIXED_ERROR(ErrUnexpectedEOF, "unexpected EOF")
KB_FIXED_ERROR(ErrClosed, "use of closed connection")
#undef KB_FIXED_ERROR

}  // namespace kb
