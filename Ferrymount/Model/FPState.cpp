/*
 * Setters for the settings sheet state: each writes its field, then sends that field's change
 * signal through one shared helper. The shorter constructor delegates with an empty identifier.
 */
#include "Ferrymount/Model/FPState.h"

#include <utility>

namespace ferrymount {

namespace {

// The helper compares before writing. Setting the current value sends nothing, so a watcher that
// writes back the value it was just told about does not start another round of signals.
template <typename T, typename Signal>
void assign(FPState* state, T& field, const T& value, Signal changed) {
  if (field == value) return;
  field = value;
  // The signal is reached through its member pointer; emit adds nothing to the call.
  emit(state->*changed)();
}

}  // namespace

FPState::FPState(ModalMode mode, QString identifier, QString domain, QObject* parent)
    : QObject(parent), mode_(mode), identifierName_(std::move(identifier)), domain_(std::move(domain)) {}

FPState::FPState(ModalMode mode, QString domain, QObject* parent) : FPState(mode, QString(), std::move(domain), parent) {}

void FPState::setMode(ModalMode value) { assign(this, mode_, value, &FPState::modeChanged); }
void FPState::setIdentifierName(const QString& value) {
  assign(this, identifierName_, value, &FPState::identifierNameChanged);
}
void FPState::setDomain(const QString& value) { assign(this, domain_, value, &FPState::domainChanged); }
void FPState::setStorageClassType(StorageClassType value) {
  assign(this, storageClassType_, value, &FPState::storageClassTypeChanged);
}
void FPState::setEncryptionEnabled(EncryptionType value) {
  assign(this, encryptionEnabled_, value, &FPState::encryptionEnabledChanged);
}
void FPState::setGlacierRestoreTier(GlacierRestoreType value) {
  assign(this, glacierRestoreTier_, value, &FPState::glacierRestoreTierChanged);
}
void FPState::setUrlExpiration(const QString& value) {
  assign(this, urlExpiration_, value, &FPState::urlExpirationChanged);
}
void FPState::setEncryptionKeyID(const QString& value) {
  assign(this, encryptionKeyID_, value, &FPState::encryptionKeyIDChanged);
}

}  // namespace ferrymount
