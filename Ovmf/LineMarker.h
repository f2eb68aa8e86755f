// Starts every line the loader application prints, so that a reader can pick them out of the
// firmware's own console output on the same port. Freestanding: used by the application (an
// image) and by the host's console reader alike.

#ifndef CORVANIX_OVMF_LINE_MARKER_H_
#define CORVANIX_OVMF_LINE_MARKER_H_

#define OVMF_LINE_MARKER "@corvanix-ovmf "

#endif  // CORVANIX_OVMF_LINE_MARKER_H_
