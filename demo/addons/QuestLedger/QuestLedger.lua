-- Quest Ledger: a ledger of finished quests.
QuestLedger = { done = {} }
function QuestLedger.record(id) QuestLedger.done[id] = true end
