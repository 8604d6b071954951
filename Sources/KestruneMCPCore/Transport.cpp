// The display form of a transport failure.
#include "Transport.hpp"

#include "Text.hpp"

namespace kestrune {

std::string TransportError::describe() const {
  switch (kind) {
    case Kind::other:
      return "other(" + quotedLiteral(text) + ")";
    case Kind::connectionRefused:
      return "connectionRefused";
    case Kind::timedOut:
      return "timedOut";
  }
  return "other(" + quotedLiteral(text) + ")";
}

}  // namespace kestrune
