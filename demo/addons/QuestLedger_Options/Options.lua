-- Quest Ledger options panel.
QuestLedger.options = { compact = false }
