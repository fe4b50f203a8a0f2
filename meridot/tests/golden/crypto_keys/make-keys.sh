#!/bin/sh
# Made the key files of this folder once; the golden crypto-key documents
# depend on their bytes, so they are committed rather than made per run.
# Each key n has an X25519 crypto pair and an Ed25519 signature pair (DER);
# pck is the key's own signature over its public crypto key, psk the previous
# key's signature over this key's public signature key (none for key 1).
set -e
cd "$(dirname "$0")"
for n in 1 2 3; do
    openssl genpkey -algorithm X25519 -outform DER -out k$n-crypto-private.der
    openssl pkey -inform DER -in k$n-crypto-private.der -pubout -outform DER -out k$n-crypto-public.der
    openssl genpkey -algorithm ED25519 -outform DER -out k$n-sign-private.der
    openssl pkey -inform DER -in k$n-sign-private.der -pubout -outform DER -out k$n-sign-public.der
    openssl pkeyutl -sign -rawin -inkey k$n-sign-private.der -keyform DER -in k$n-crypto-public.der -out k$n-pck.sig
done
for n in 2 3; do
    p=$((n - 1))
    openssl pkeyutl -sign -rawin -inkey k$p-sign-private.der -keyform DER -in k$n-sign-public.der -out k$n-psk.sig
done
