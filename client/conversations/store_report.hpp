// What the user is told about conversation state that could not be read:
// a damaged state.db moved aside, or an account's device record copied
// aside because it could not be decoded. The report lives in a note beside
// the set-aside files, state.db.set-aside, so that it outlasts the start
// at which the state was lost: each account reads it at every start until
// its conversations work again or the user dismisses it. A note that does
// not read as the program writes it is set aside itself, as
// state.db.set-aside.broken, and a fresh one takes its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "client/conversations/dm_store.hpp"

namespace orvanta::client {

// The note's file in a profile's data folder.
std::filesystem::path store_report_path(const std::filesystem::path& folder);

// One loss: where the unreadable state lies now and why it was not read.
struct StoreLoss {
  std::filesystem::path kept_at;
  std::string reason;
  // The one account whose device record was unreadable; none when the whole
  // file was set aside, which every account of the profile lost.
  std::optional<std::string> account;
  // The digest of the unreadable device record (device_record_digest), so
  // that the same record found again at a later start is not kept twice.
  std::optional<std::string> record;
};

// Adds a loss to the note; it concerns every account it names until that
// account is settled.
Result<void, std::string> record_store_loss(const std::filesystem::path& folder, const StoreLoss& loss);

// The latest loss that concerns `account` and that the account has not
// settled; none when there is none or the note cannot be read.
std::optional<StoreLoss> unsettled_store_loss(const std::filesystem::path& folder, const std::string& account);

// Marks every loss of the note settled for `account`.
Result<void, std::string> settle_store_losses(const std::filesystem::path& folder, const std::string& account);

// The account's loss of the device record with this digest, settled or
// not; none when the note holds none or cannot be read.
std::optional<StoreLoss> recorded_record_loss(const std::filesystem::path& folder, const std::string& account,
                                              const std::string& record);

// What was lost and where it lies, as the conversation commands carry it.
std::string store_loss_text(const std::filesystem::path& folder, const StoreLoss& loss);

// Why the account's device record cannot be read at all: its blob does not
// decode or holds no signature key pair under its public key, or the row is
// missing while other rows of the account remain. None when the record
// reads, or when the store holds nothing of the account.
Result<std::optional<std::string>, std::string> unreadable_device_record(DmStore& store);

}  // namespace orvanta::client
