// RESUME_TRIGGER_PPI: outside PPI installed on the S3 resume path.
// Only its GUID matters: S3PatternPei waits for its installation and reads
// nothing of its interface.

#ifndef CORVANIX_PPI_RESUME_TRIGGER_H_
#define CORVANIX_PPI_RESUME_TRIGGER_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gResumeTriggerPpiGuid = {
    0xFD7C4665, 0x34BE, 0x426B, {0xB1, 0xF8, 0x3A, 0xB7, 0x53, 0xCE, 0x44, 0xB0}};

#endif  // CORVANIX_PPI_RESUME_TRIGGER_H_
