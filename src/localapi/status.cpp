/*
 * Turns a failed call into an HTTP answer, choosing the status from the error's kind.
 */
#include "localapi/status.h"

namespace fh::localapi {

int StatusFor(const Error& err, int otherwise) {
  switch (err.kind()) {
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kUnavailable: return 503;
    // Has no status of its own, so the endpoint's fallback applies.
    case ErrorKind::kInternal: break;
  }
  return otherwise;
}

void WriteFailure(Response& resp, const Error& err, int otherwise) {
  WriteError(resp, StatusFor(err, otherwise), err.message());
}

}  // namespace fh::localapi
