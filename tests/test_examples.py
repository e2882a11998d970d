"""The main job's scripts run and write what they promise."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_transmission_example(tmp_path):
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "transmission.py"), "--points", "41",
                          "--photon-points", "21", "--photon-density", "200", "--out", str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "41/41 energies" in out.stdout
    for name in ("transmission.png", "dos.png", "charges.png", "iv.png", "photocurrent.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    data = np.load(tmp_path / "transmission.npz")
    t, channels = data["transmission"], np.minimum(data["channels_lead0"], data["channels_lead1"])
    # perfect wires count whole channels (away from band edges); the junction passes no more
    # (up to the broadenings, which let a bound state of the molecule leak ~1e-4 in a lead's gap)
    assert np.mean(np.abs(channels - np.round(channels)) < 1e-2) > 0.8
    assert t.max() > 0.1 and np.all(t >= -1e-9) and np.all(t <= np.ceil(channels - 1e-6) + 1e-3)
    assert np.all(data["dos"] > 0) and np.all(data["dos_molecule"] > -1e-9)
    # charges per spin lie between empty and full, and the printed electron counts match
    q0, qv = data["charges_0"], data["charges_bias"]
    assert np.all((q0 > 0) & (q0 < 1)) and np.all((qv > 0) & (qv < 1))
    assert f"{q0.sum():.6f} electrons per spin" in out.stdout
    # current-voltage curve: the analysis route's small-bias conductance is the thermally
    # broadened transmission integrated directly; the sweep read back from its step files
    # gives the same curve; linear at small bias, then the two resonances carry more
    iv = np.load(tmp_path / "iv.npz")
    v, i = iv["voltages"], iv["current"]
    np.testing.assert_allclose(v, np.arange(11) * 0.1, atol=1e-12)
    assert i[0] == 0 and np.all(np.diff(i) > 0)
    assert abs(iv["conductance"] - iv["conductance_scipy"]) <= 1e-3 * abs(iv["conductance_scipy"])
    assert i[1] == pytest.approx(0.1 * iv["conductance"], rel=0.05)
    np.testing.assert_allclose(iv["voltages_reader"], v, atol=1e-12)
    assert iv["current_reader"][0] == 0
    np.testing.assert_allclose(iv["current_reader"][1:], i[1:], rtol=1e-3)
    assert iv["reader_difference"] < 1e-3 and f"largest relative difference {iv['reader_difference']:.1e}" in out.stdout
    slope = np.diff(i) / 0.1
    assert slope[4:7].min() > 1.8 * slope[0]  # dI/dV where the levels enter (0.5, 0.7 V) against at 0 V
    assert "V = 1.0 V" in out.stdout and "bias step 10: V = 1.0 V recorded" in out.stdout
    assert sorted(os.listdir(tmp_path / "iv_sweep" / "analysis_data" / "ionic_step_0")) == \
        sorted(f"bias_step_{n}" for n in range(11))
    # current map: zero at zero bias; at the smallest bias the current peaks where the
    # window's centre sits on a level (the apexes of the diagonal edges), and along the
    # column at E_F it rises faster once the levels reach the window's edges
    cmap = np.load(tmp_path / "current_map.npz")
    currents, bias, gate = cmap["current_map"], cmap["bias"], cmap["gate"]
    assert currents.shape == (30, 140) == (len(bias), len(gate)) and not currents[0].any()
    np.testing.assert_allclose(bias, 0.1 * np.arange(30), atol=1e-12)
    row = currents[1]
    peaks = gate[1:-1][(row[1:-1] > row[:-2]) & (row[1:-1] > row[2:])]
    np.testing.assert_allclose(peaks, cmap["levels"], atol=0.05)
    rise = np.diff(currents[:, np.argmin(np.abs(gate - cmap["fermi"]))])
    assert rise[4:7].min() > 1.5 * rise[0]
    # atoms' densities of states: the end atoms alike; the middle atom sits on the node of
    # the antisymmetric orbital (the middle level)
    pdos = np.load(tmp_path / "pdos.npz")
    assert pdos["pdos"].shape == (3, 201)
    np.testing.assert_allclose(pdos["pdos"][0], pdos["pdos"][2], rtol=1e-8)
    at_level = np.argmin(np.abs(pdos["energies"] - pdos["levels"][1]))
    assert pdos["pdos"][1, at_level] < 0.05 * pdos["pdos"][0, at_level]
    for name in ("current_map.png", "pdos.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # photocurrent: one positive resonance at the spacing of the photodiode's two levels
    pc = np.load(tmp_path / "photocurrent.npz")
    light, omega = pc["light_current"], pc["photon_energies"]
    spacing = pc["levels"][1] - pc["levels"][0]
    assert light.max() > 0 and abs(omega[np.argmax(light)] - spacing) <= 0.05
    assert np.all(pc["dark_current"] == 0)
    # transport channels: the eigen-channels add up to the transmission; the modes' own
    # transmissions add up to t_all, which is the transmission: the match is exact at every
    # energy, closed subbands included (the Caroli transmission beside it carries the lead
    # self-energies' broadening of 1e-6 eV: 2.4e-5 off at the sharp dip near -2.09 eV)
    ch = np.load(tmp_path / "channels.npz")
    for name in ("eigenchannels.png", "mode_transmission.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    np.testing.assert_allclose(ch["eigen_transmissions"].sum(axis=1), ch["transmission"], atol=1e-6)
    assert ch["eigen_transmissions"][:, 1].max() > 0.1  # more than one channel conducts
    np.testing.assert_allclose(np.nansum(ch["mode_transmission"], axis=1), ch["t_all"], atol=1e-12)
    assert ch["residual"].max() < 1e-10
    np.testing.assert_allclose(ch["t_all"], ch["mode_caroli"], atol=1e-4)
    assert set(ch["open_modes"]) == {1, 2, 3}
