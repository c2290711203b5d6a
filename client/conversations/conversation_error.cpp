/*
 * Builds the conversation error from its possible causes and turns it into text and into the
 * page's error. The factories fix kind and text when the error arises; a client error is also kept
 * whole, so that its own mapping can still be applied later.
 */
#include "client/conversations/conversation_error.hpp"

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/server_errors/server_errors.hpp"

namespace orvanta::client {

ConversationError ConversationError::client(api::ClientError e) {
  ConversationError out;
  out.kind_ = Kind::Client;
  // The text is read before `e` is moved into the result; the other way round it would come from a
  // moved-from object.
  out.text_ = e.display();
  out.client_ = std::move(e);
  return out;
}

ConversationError ConversationError::encryption(e2ee::E2eeError e) {
  ConversationError out;
  out.kind_ = Kind::Encryption;
  out.text_ = e2ee::display_e2ee_error(e);
  return out;
}

ConversationError ConversationError::store(std::string io) {
  ConversationError out;
  out.kind_ = Kind::Store;
  out.text_ = std::move(io);
  return out;
}

ConversationError ConversationError::not_member() {
  ConversationError out;
  out.kind_ = Kind::NotMember;
  return out;
}

std::string ConversationError::text() const {
  switch (kind_) {
    case Kind::Client: return text_;
    case Kind::Encryption: return "Verschlüsselung: " + text_;
    case Kind::Store: return "Gerätezustand nicht gespeichert: " + text_;
    case Kind::NotMember: return "Gerät noch nicht in der Unterhaltung";
  }
  // Reached only by a value outside the enumeration; every named kind returns above.
  return text_;
}

UiError conversation_error_to_ui_error(const ConversationError& error) {
  log_warn(log_target::kClient, error.text());
  switch (error.kind()) {
    // The dereference relies on `client()` being the one factory that sets this kind, and on it
    // filling `client_` each time.
    case ConversationError::Kind::Client: return to_ui_error(*error.client_error());
    case ConversationError::Kind::Encryption:
    case ConversationError::Kind::Store: return ui_error(UiErrorCode::Encryption, error.text());
    case ConversationError::Kind::NotMember: break;
  }
  return ui_error(UiErrorCode::ConversationNotReady);
}

}  // namespace orvanta::client
