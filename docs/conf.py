# Sphinx configuration of orvik's documentation: MyST pages, the API from orvik_chains' docstrings.
project = "orvik"
author = "the orvik developers"
extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
exclude_patterns = ["_build"]
html_theme = "alabaster"
autodoc_typehints = "description"
napoleon_numpy_docstring = True
