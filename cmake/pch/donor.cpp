// Donor of the shared precompiled header.
