"""Atomic data: element configurations and set-up generation parameters."""
