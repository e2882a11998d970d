"""Numerical tools: Bloch sums of real-space blocks."""
