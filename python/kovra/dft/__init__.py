"""Density-functional layer (stand-ins for what the transport layer calls) and data files."""
