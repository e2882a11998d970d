"""Quantum transport: Green's functions of a device between semi-infinite leads."""
