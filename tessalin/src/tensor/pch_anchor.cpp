// Anchors the shared precompiled libtorch header.
