Tabs
TABS
0
2
;Sa|b	Sc
Sd|e	Sf|g
