# Writes the assembler source that carries the relay's bytes inside the
# server: the bytes between tw_relay_begin and tw_relay_end.
#   cmake -DRELAY=<relay executable> -DOUT=<file.S> -P relay_blob.cmake
# The digest line changes the source whenever the relay's bytes do, so a
# compiler cache that hashes only the source never returns an old object.
file(SHA256 "${RELAY}" digest)
file(WRITE "${OUT}" "\t.section .rodata.tw_relay,\"a\",@progbits
\t.set tw_relay_digest_${digest}, 0
\t.balign 16
\t.globl tw_relay_begin
tw_relay_begin:
\t.incbin \"${RELAY}\"
\t.globl tw_relay_end
tw_relay_end:
\t.section .note.GNU-stack,\"\",@progbits
")
