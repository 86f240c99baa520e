// Texts the create-drive and create-primary-drive dialogs share: the
// location picker and the size and file refusals.
#pragma once

namespace Norvane {

inline constexpr char kLocationTitle[] = "Location of new Secure Drive encrypted file";
inline constexpr char kLocationFilter[] = "Norvane Encrypted Volumes (*.nrv)|*.nrv";
inline constexpr char kTooBigCaption[] = "Secure Drive Too Big";
inline constexpr char kTooBig[] = "The Secure Drive will not fit within the selected location.";
inline constexpr char kTooSmallCaption[] = "Secure Drive Too Small";
inline constexpr char kTooSmall[] = "The specified Secure Drive capacity is too small.";
inline constexpr char kExistsCaption[] = "File Already Exists";

}  // namespace Norvane
