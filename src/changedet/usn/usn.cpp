#include "changedet/usn/usn.h"

namespace fh::changedet::usn {

std::shared_ptr<changedet::Detector> New() {
  return std::make_shared<Detector>();
}

}  // namespace fh::changedet::usn
