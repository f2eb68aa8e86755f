# Records the SHA-256 of a built image beside it, in IMAGE.sha256: the simulator checks every
# image it runs, and every image the volume is packed from, against the digest of the image the
# build made for that module.
file(SHA256 "${IMAGE}" digest)
file(WRITE "${IMAGE}.sha256" "${digest}\n")
