"""Imaging FCS on a box map, in one namespace: simulated stacks of known
truth (simulation.py), the model of free 2-D diffusion seen through a box
(model.py), the blocking standard error of G in numpy (blocking.py) and the
fit of every box (fit.py).

Units: lengths in um, times in s, D in um^2/s.
"""
from .blocking import blocking_sd, blocking_sem, window
from .fit import FITTED, NO_CORRELATION, NOT_CONVERGED, STATUS, TOO_FEW_POINTS, FitMap, fit_map
from .model import imfcs_model, observation_area
from .simulation import simulate, simulate_brightness, simulate_two_colour

__all__ = ["FITTED", "NO_CORRELATION", "NOT_CONVERGED", "STATUS", "TOO_FEW_POINTS", "FitMap", "blocking_sd",
           "blocking_sem", "fit_map", "imfcs_model", "observation_area", "simulate", "simulate_brightness",
           "simulate_two_colour", "window"]
