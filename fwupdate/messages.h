// The status texts left in VELD_message, exactly as hosts display them
// (three of them end with a blank, and one keeps its historic spelling).
#pragma once

namespace fwupdate::messages {

inline constexpr char kDriverShellError[] = "Driver shell error.";
inline constexpr char kIntegrityCheckFailed[] = "Image integrity check failed.";
inline constexpr char kFileFormat[] = "The file format is not correct. Ensure that the filename extension is .CAP.";
inline constexpr char kSecureLoadFailed[] = "Failed to securely load BIOS.";
inline constexpr char kSecurityVerificationFailed[] = "Security verification failed.";
inline constexpr char kImageOutdated[] = "Image outdated. ";
inline constexpr char kUpdateCompleted[] = "BIOS update successfully completed. ";
inline constexpr char kValidationCompleted[] = "Image validation sucessfully completed. ";
inline constexpr char kIncorrectBiosSize[] = "Incorrect bios size in DMI.";
inline constexpr char kBackupNotSupported[] = "BIOS backup is not supported due to security policy.";
inline constexpr char kImageReadCompleted[] = "Image read successfully completed.";
// Written over kUpdateCompleted when the firmware refused blocks: the count is
// inserted between the two parts.
inline constexpr char kBlocksFailedHead[] = "BIOS update failed: the firmware refused ";
inline constexpr char kBlocksFailedTail[] = " flash blocks. ";

} // namespace fwupdate::messages
