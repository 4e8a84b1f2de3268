"""L'environnement d'un enfant : celui du parent, plus (ou moins) quelques variables."""
from __future__ import annotations

import os
from typing import Dict, Optional


def environnement(ajouts: Optional[Dict[str, Optional[str]]]) -> Optional[Dict[str, str]]:
    """None (l'environnement du parent tel quel) sans ajouts ; une valeur None retire la variable."""
    if not ajouts:
        return None
    env = dict(os.environ)
    for nom, valeur in ajouts.items():
        if valeur is None:
            env.pop(nom, None)
        else:
            env[nom] = str(valeur)
    return env
